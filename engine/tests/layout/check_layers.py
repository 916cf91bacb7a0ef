#!/usr/bin/env python3
"""Checks the engine's shape.

  check_layers.py includes SOURCE_DIR
      every library source under engine/ includes only its own folder or a lower one;
  check_layers.py symbols SOURCE_DIR LIBRARY
      the shipped engine library holds no symbol of the simulators under sim/.
"""
import os
import re
import subprocess
import sys

# Top to bottom. A folder may include itself and whatever it lists; nothing else.
RUNTIME = {"runtime"}
IMGMATH = {"imgmath"} | RUNTIME
ALLOWED = {
    "runtime": RUNTIME,
    "imgmath": IMGMATH,
    "usb": {"usb"} | IMGMATH,
    "formation": {"formation"} | IMGMATH,
    # The spoof stage reads formed composites; formation never asks the spoof stage.
    "spoof": {"spoof", "formation"} | IMGMATH,
    "matcher": {"matcher"} | IMGMATH,
    "identification": {"identification", "matcher"} | IMGMATH,
    "imageservers": {"imageservers", "usb", "formation", "spoof", "matcher",
                     "identification"} | IMGMATH,
}
ALLOWED["core"] = {"core"} | set().union(*ALLOWED.values())
LIBRARY_FOLDERS = list(ALLOWED)

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def library_sources(engine):
    for folder in sorted(os.listdir(engine)):
        path = os.path.join(engine, folder)
        if folder == "tests" or not os.path.isdir(path):
            continue
        for root, _, files in os.walk(path):
            for name in sorted(files):
                if name.endswith((".h", ".hpp", ".cpp", ".c", ".inc")):
                    yield folder, os.path.join(root, name)


def check_includes(source_dir):
    engine = os.path.join(source_dir, "engine")
    faults = []
    seen = 0
    for folder, path in library_sources(engine):
        seen += 1
        rel = os.path.relpath(path, source_dir)
        if folder not in ALLOWED:
            faults.append(f"{rel}: folder engine/{folder}/ has no place in the layering")
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                parts = target.split("/")
                if parts[0] == "sim" or parts[0] == "testsupport":
                    faults.append(f"{rel}:{number}: the engine includes {target}")
                elif parts[0] == "engine" and len(parts) > 2:
                    to = parts[1]
                    if to not in ALLOWED[folder]:
                        faults.append(f"{rel}:{number}: engine/{folder} includes higher {target}")
    if seen == 0:
        faults.append("no engine sources found under " + engine)
    for fault in faults:
        print(fault)
    print(f"{seen} engine sources read, {len(faults)} includes point up")
    return 1 if faults else 0


def simulator_sources(source_dir):
    """Every source in a folder named sim, wherever it stands."""
    for root, dirs, files in os.walk(source_dir):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        parts = os.path.relpath(root, source_dir).split(os.sep)
        if "sim" in parts:
            for name in files:
                yield root, name


def simulator_names(source_dir):
    """Namespaces and Sim* classes the simulators define."""
    names = set()
    ns = re.compile(r"^\s*namespace\s+([A-Za-z_]\w*)")
    cls = re.compile(r"^\s*(?:class|struct)\s+(Sim[A-Z]\w*)")
    for root, name in simulator_sources(source_dir):
        if not name.endswith((".h", ".cpp")):
            continue
        with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = ns.match(line)
                if m:
                    names.add(m.group(1) + "::")
                m = cls.match(line)
                if m:
                    names.add(m.group(1))
    names.add("QuintorSim")
    return names


def check_symbols(source_dir, library):
    names = simulator_names(source_dir)
    out = subprocess.run(["nm", "-C", library], check=True, capture_output=True, text=True).stdout
    pattern = re.compile(r"(?<![A-Za-z0-9_])(" + "|".join(re.escape(n) for n in sorted(names)) + ")")
    hits = [line for line in out.splitlines() if pattern.search(line)]
    for line in hits[:40]:
        print(line)
    print(f"{len(out.splitlines())} symbols read, {len(hits)} of the simulators "
          f"({len(names)} names: {' '.join(sorted(names))})")
    return 1 if hits else 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "includes":
        return check_includes(argv[2])
    if len(argv) >= 4 and argv[1] == "symbols":
        return check_symbols(argv[2], argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
