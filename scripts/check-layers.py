#!/usr/bin/env python3
"""Checks that every folder of the framework includes only from itself and the folders that
veltoshared/velto/layers.txt names for it (each of them listed before it, so the layers have no cycle),
and that only the platform layer includes the operating system's own headers."""
import pathlib
import re
import sys

sources = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
root = sources / "veltoshared" / "velto"
faults = []

# folder -> the folders it may include from
layers = {}
for number, line in enumerate((root / "layers.txt").read_text().splitlines(), 1):
    words = line.split("#", 1)[0].split()
    if not words:
        continue
    folder, below = words[0], words[1:]
    for name in below:
        if name not in layers:
            faults.append(f"layers.txt:{number}: {folder} names {name}, which is not a folder listed before it")
    layers[folder] = set(below)


def layer_of(relative):
    """The layer a path below veltoshared/velto/ belongs to: the longest listed folder that holds it."""
    parts = pathlib.PurePosixPath(relative).parts[:-1]
    for length in range(len(parts), 0, -1):
        name = "/".join(parts[:length])
        if name in layers:
            return name
    return None


include = re.compile(r'^\s*#\s*include\s+"velto/([^"]+)"')
system = re.compile(r'^\s*#\s*include\s+<(sys/|unistd\.h|fcntl\.h|termios\.h|dirent\.h|pwd\.h|netdb\.h|'
                    r'arpa/|net/|netinet/|ifaddrs\.h|spawn\.h|poll\.h|dlfcn\.h|syslog\.h|signal\.h)')
for path in sorted(p for folder in ("veltoshared", "logaudit", "http", "orvane") for p in (sources / folder).rglob("*")):
    if path.suffix in (".h", ".cpp") and root / "platform" not in path.parents:
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if system.match(line):
                faults.append(f"{path}:{number}: system header outside the platform layer")
for path in sorted(root.rglob("*")):
    if path.suffix not in (".h", ".cpp"):
        continue
    folder = layer_of(path.relative_to(root).as_posix())
    if folder is None:
        faults.append(f"{path}: not in a folder that layers.txt lists")
        continue
    for number, line in enumerate(path.read_text().splitlines(), 1):
        match = include.match(line)
        if not match:
            continue
        target = layer_of(match.group(1))
        if target is None:
            faults.append(f"{path}:{number}: includes velto/{match.group(1)}, not in a listed folder")
        elif target != folder and target not in layers[folder]:
            faults.append(f"{path}:{number}: {folder} includes from {target}, which layers.txt does not name for it")
print("\n".join(faults) if faults else "layers: each folder includes only the folders listed for it, system headers only in the platform layer")
sys.exit(1 if faults else 0)
