#!/usr/bin/env python3
"""Checks that every folder of the framework includes only from itself and the folders below it, and
that only the platform layer includes the operating system's own headers."""
import pathlib
import re
import sys

LAYERS = ["base", "platform", "filesystem", "crypto", "certificates", "validators", "host", "settings", "events",
          "outputs", "documents", "agent", "queues", "destinations", "service", "web", "remote"]

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".") / "veltoshared" / "velto"
include = re.compile(r'^\s*#\s*include\s+"velto/([^/"]+)/')
system = re.compile(r'^\s*#\s*include\s+<(sys/|unistd\.h|fcntl\.h|termios\.h|dirent\.h|pwd\.h|netdb\.h|'
                    r'arpa/|net/|netinet/|ifaddrs\.h|spawn\.h|poll\.h|dlfcn\.h|syslog\.h|signal\.h)')
faults = []
sources = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
for path in sorted(p for folder in ("veltoshared", "logaudit", "http", "orvane") for p in (sources / folder).rglob("*")):
    if path.suffix in (".h", ".cpp") and root / "platform" not in path.parents:
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if system.match(line):
                faults.append(f"{path}:{number}: system header outside the platform layer")
for path in sorted(root.rglob("*")):
    if path.suffix not in (".h", ".cpp"):
        continue
    folder = path.relative_to(root).parts[0]
    if folder not in LAYERS:
        faults.append(f"{path}: folder '{folder}' is not a known layer")
        continue
    for number, line in enumerate(path.read_text().splitlines(), 1):
        match = include.match(line)
        if match and (match.group(1) not in LAYERS or
                      LAYERS.index(match.group(1)) > LAYERS.index(folder)):
            faults.append(f"{path}:{number}: {folder} includes from {match.group(1)}")
print("\n".join(faults) if faults else "layers: no include reaches up, system headers only in the platform layer")
sys.exit(1 if faults else 0)
