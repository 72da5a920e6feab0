#!/usr/bin/env python3
"""Checks that every folder of the program includes only from itself and the folders that
veltoshared/velto/layers.txt names for it (each of them listed before it, so the layers have no cycle),
and that only the platform layer includes the operating system's own headers.

layers.txt names the framework's folders (below veltoshared/velto/) and, with a leading slash, the
components outside it (folders from the source root: http/server, logaudit, orvane, tools/...). Every
source file of veltoshared/, http/, logaudit/, orvane/ and tools/ must belong to a listed folder."""
import pathlib
import re
import sys

sources = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
root = sources / "veltoshared" / "velto"
guarded = ("veltoshared", "http", "logaudit", "orvane", "tools")
faults = []

# folder -> the folders it may include from
layers = {}
for number, line in enumerate((root / "layers.txt").read_text().splitlines(), 1):
    words = line.split("#", 1)[0].split()
    if not words:
        continue
    folder, below = words[0], words[1:]
    if folder in layers:
        faults.append(f"layers.txt:{number}: {folder} is listed twice")
    for name in below:
        if name not in layers:
            faults.append(f"layers.txt:{number}: {folder} names {name}, which is not a folder listed before it")
    layers[folder] = set(below)


def longest_listed(parts, prefix):
    """The longest listed name (prefix + a leading part of parts), or None."""
    for length in range(len(parts), 0, -1):
        name = prefix + "/".join(parts[:length])
        if name in layers:
            return name
    return None


def layer_of_source(relative):
    """The layer of a path from the source root: a framework folder, or a component with its slash."""
    parts = pathlib.PurePosixPath(relative).parts
    if parts[:2] == ("veltoshared", "velto"):
        return longest_listed(parts[2:-1], "")
    return longest_listed(parts[:-1], "/")


def layer_of_include(path, included):
    """The layer of a quoted include: "velto/..." is the framework's, any other path is from the
    source root, or from the including file's own folder."""
    parts = pathlib.PurePosixPath(included).parts
    if parts[0] == "velto":
        return longest_listed(parts[1:-1], "")
    if not (sources / included).exists() and (path.parent / included).exists():
        return layer_of_source((path.parent / included).relative_to(sources).as_posix())
    return longest_listed(parts[:-1], "/")


include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
system = re.compile(r'^\s*#\s*include\s+<(sys/|unistd\.h|fcntl\.h|termios\.h|dirent\.h|pwd\.h|netdb\.h|'
                    r'arpa/|net/|netinet/|ifaddrs\.h|spawn\.h|poll\.h|dlfcn\.h|syslog\.h|signal\.h)')
files = sorted(p for folder in guarded for p in (sources / folder).rglob("*") if p.suffix in (".h", ".cpp"))
for path in files:
    relative = path.relative_to(sources).as_posix()
    folder = layer_of_source(relative)
    if folder is None:
        faults.append(f"{path}: not in a folder that layers.txt lists")
    in_platform = root / "platform" in path.parents
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not in_platform and system.match(line):
            faults.append(f"{path}:{number}: system header outside the platform layer")
        match = include.match(line)
        if not match or folder is None:
            continue
        target = layer_of_include(path, match.group(1))
        if target is None:
            faults.append(f"{path}:{number}: includes {match.group(1)}, not in a listed folder")
        elif target != folder and target not in layers[folder]:
            faults.append(f"{path}:{number}: {folder} includes from {target}, which layers.txt does not name for it")
print("\n".join(faults) if faults else
      "layers: each folder includes only the folders listed for it, system headers only in the platform layer")
sys.exit(1 if faults else 0)
