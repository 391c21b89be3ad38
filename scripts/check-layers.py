#!/usr/bin/env python3
"""Checks the layering of a configured build tree.

  scripts/check-layers.py [BUILD_DIR]        (default build/release)

Fails (exit 1, one line per fault) when
  - a source or header of a library includes a header of a library its layer may not use
    (a lower layer reaching into a higher one, or across: chat into room, hall into room);
  - a Qt-free target (every logic library, communityd, roombot) includes a Qt header, is
    compiled with Qt's include folders or defines, or links Qt directly or through what
    it links (the link graph comes from `cmake --graphviz`);
  - a library target exists that the table below does not place.

The build already hides the headers of libraries a target does not link (each library has
its own public include folder, cmake/RoomLayers.cmake); this check keeps the link lines
themselves honest. A new library, or a new use of one layer by another, is a line in LAYERS.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Include folder -> (source folder, include folders it may use besides its own, may use Qt).
LAYERS = {
    "core": ("src/core", [], False),
    "net": ("src/net", ["core"], False),
    "proto": ("src/proto", ["core"], False),
    "media": ("src/media", ["net", "core"], False),
    "devices": ("src/devices", ["media", "net", "core"], False),
    "devices_qt": ("src/devices", ["devices", "media", "net", "core"], True),
    "chat": ("src/chat", ["core"], False),
    "hall": ("src/hall", ["proto", "net", "core"], False),
    "room": ("src/room", ["chat", "proto", "net", "core"], False),
    "ui": ("src/ui", ["hall", "room", "chat", "media", "devices", "devices_qt", "proto", "net", "core"], True),
    "app": ("src/app", ["ui", "hall", "room", "chat", "media", "devices", "devices_qt", "proto", "net", "core"], True),
    "server": ("server", ["proto", "net", "core"], False),
    "roombot": ("tools/roombot", ["hall", "room", "chat", "media", "devices", "proto", "net", "core"], False),
}

# CMake target -> layer. Test, fuzz and benchmark programs are checked through what they link.
TARGETS = {
    "room_core": "core", "room_net": "net", "room_proto": "proto", "room_media": "media",
    "room_devices": "devices", "room_devices_qt": "devices_qt", "room_chat": "chat",
    "room_hall": "hall", "room_room": "room", "room_ui": "ui", "roomclient": "app",
    "communityd_lib": "server", "communityd": "server",
    "roombot_core": "roombot", "roombot": "roombot",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
QT_HEADER = re.compile(r"^(Q[A-Z]\w*|Qt\w+/.*|Qt\w+)$")


def include_layer(spelling):
    """The layer whose header a quoted include names, or None for anything else."""
    parts = spelling.split("/")
    if len(parts) < 2:
        return None
    folder = parts[0]
    if folder == "devices" and parts[-1].startswith("qt_"):
        return "devices_qt"
    if folder in LAYERS and folder not in ("devices_qt", "app", "roombot"):
        return folder
    return None


def layer_of_file(path):
    """The layer a source or header belongs to by where it lies."""
    rel = Path(os.path.relpath(path, ROOT)).as_posix()
    best = None
    for layer, (folder, _, _) in LAYERS.items():
        if rel.startswith(folder + "/") and (best is None or len(folder) > len(LAYERS[best][0])):
            best = layer
    if best == "devices" and Path(rel).name.startswith("qt_"):
        best = "devices_qt"
    return best


def check_includes(path, layer, faults):
    try:
        text = Path(path).read_text(encoding="utf-8", errors="replace")
    except OSError:
        return
    own, allowed, qt = LAYERS[layer][0], set(LAYERS[layer][1]), LAYERS[layer][2]
    rel = os.path.relpath(path, ROOT)
    for kind, spelling in INCLUDE.findall(text):
        if kind == "<":
            if not qt and QT_HEADER.match(spelling):
                faults.append(f"{rel}: Qt header <{spelling}> in the Qt-free layer {layer}")
            continue
        used = include_layer(spelling)
        if used is None or used == layer:
            continue
        if used not in allowed:
            faults.append(f'{rel}: layer {layer} includes "{spelling}" (layer {used}); '
                          f"it may use {', '.join(sorted(allowed)) or 'nothing else'}")


def target_of(command):
    m = re.search(r"CMakeFiles/([^/ ]+)\.dir/", command)
    return m.group(1) if m else None


def link_graph(build):
    """name -> set of names it links, from cmake --graphviz (public and private edges)."""
    with tempfile.TemporaryDirectory() as tmp:
        dot = Path(tmp) / "g.dot"
        subprocess.run(["cmake", f"--graphviz={dot}", "."], cwd=build, check=True,
                       stdout=subprocess.DEVNULL)
        edges = {}
        for line in dot.read_text().splitlines():
            m = re.search(r"//\s*(\S+)\s*->\s*(\S+)\s*$", line)
            if m:
                edges.setdefault(m.group(1), set()).add(m.group(2))
            m = re.search(r'\[\s*label\s*=\s*"([^"]+)"', line)
            if m:
                edges.setdefault(m.group(1), set())
        return edges


def reaches_qt(graph, start):
    seen, todo = set(), [start]
    while todo:
        n = todo.pop()
        if n in seen:
            continue
        seen.add(n)
        if n != start and n.startswith("Qt"):
            return n
        todo.extend(graph.get(n, ()))
    return None


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build" / "release").resolve()
    db = build / "compile_commands.json"
    if not db.exists():
        print(f"check-layers: {db} not found (configure the build first)")
        return 1
    faults = []
    seen_targets = set()
    for entry in json.loads(db.read_text()):
        command = entry.get("command") or " ".join(entry.get("arguments", []))
        target = target_of(command)
        if target is None:
            continue
        seen_targets.add(target)
        layer = TARGETS.get(target)
        if layer is None:
            if target.startswith("room_"):
                faults.append(f"target {target} has no layer: add it to LAYERS/TARGETS in {__file__}")
            continue
        src = entry["file"]
        if not LAYERS[layer][2]:
            if re.search(r"(qt6|/Qt\w+\b|-DQT_)", command):
                faults.append(f"{os.path.relpath(src, ROOT)}: compiled with Qt flags in the Qt-free target {target}")
        file_layer = layer_of_file(src) or layer
        check_includes(src, file_layer if file_layer in LAYERS else layer, faults)

    # Headers are not compiled on their own: check every header by the folder it lies in.
    for layer, (folder, _, _) in LAYERS.items():
        base = ROOT / folder
        if not base.is_dir():
            continue
        for h in base.rglob("*.h"):
            if layer_of_file(h) == layer:
                check_includes(h, layer, faults)

    graph = link_graph(build)
    for target, layer in TARGETS.items():
        if target in graph and not LAYERS[layer][2]:
            qt = reaches_qt(graph, target)
            if qt:
                faults.append(f"target {target} links Qt ({qt}) but layer {layer} is Qt-free")
        for dep in graph.get(target, ()):
            dep_layer = TARGETS.get(dep)
            if dep_layer and dep_layer != layer and dep_layer not in LAYERS[layer][1]:
                faults.append(f"target {target} (layer {layer}) links {dep} (layer {dep_layer})")

    for f in sorted(set(faults)):
        print("check-layers:", f)
    checked = len([t for t in seen_targets if t in TARGETS])
    print(f"check-layers: {checked} targets checked, {len(set(faults))} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
