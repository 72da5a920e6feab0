#!/usr/bin/env python3
"""Checks that every folder of the framework includes only from itself and the folders below it."""
import pathlib
import re
import sys

LAYERS = ["base", "platform", "crypto", "certificates", "validators", "host", "settings", "events",
          "documents", "agent", "queues", "destinations", "service", "web", "remote"]

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".") / "veltoshared" / "velto"
include = re.compile(r'^\s*#\s*include\s+"velto/([^/"]+)/')
faults = []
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
print("\n".join(faults) if faults else "layers: no include reaches up")
sys.exit(1 if faults else 0)
