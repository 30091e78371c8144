#!/usr/bin/env python3
"""Checks that the includes of src/ run only downwards.

Reads every #include "..." of every file under src/ (each names a file by
its path under src/), and fails, naming the include, when one

- names no file under src/, or a file of a folder the table below leaves out;
- runs from a folder to one of the same or a higher layer, or across from
  the core to a host or back;
- closes a cycle among files.

    tools/include_graph.py [--src DIR]          # exit 0, or 1 and the faults
    tools/include_graph.py --print [--src DIR]  # the folders' graph besides
"""
import argparse
import pathlib
import re
import sys

# The layers, lowest first.  A folder may include its own files and those of
# folders on lower layers of its own side, or on a side-less one: the core
# and the hosts each stand on base/ alone and know nothing of one another,
# and only main/ sees both.
LAYERS = {
    # The ground floor: the DOS-services contract, the console and the
    # run's ending, which every layer uses.
    "base": (0, None),
    # The core, written against base/dos_services.h only.
    "phones": (1, "core"),       # the data area and the list
    "files": (2, "core"),        # PHONES.DAT and USERS.DAT, over the list
    "driver": (3, "core"),       # the command line and the run, over the files
    # The hosts: each gives the contract's services; none sees another.
    # What the POSIX and Win32 hosts share is below them.
    "platform/shared": (1, "host"),
    "platform/dos": (2, "host"),
    "platform/posix": (2, "host"),
    "platform/win32": (2, "host"),
    # The programs: the run, on the services of their host.
    "main": (4, None),
    # The DOS nightly job's companion, a program of its own on the DOS
    # host's interrupts.
    "dovlog": (4, None),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of(path):
    """The table's folder a path under src/ belongs to, or None."""
    parent = path.parent.as_posix()
    return parent if parent in LAYERS else None


def may_include(source, target):
    if source == target:
        return True
    source_layer, source_side = LAYERS[source]
    target_layer, target_side = LAYERS[target]
    if target_layer >= source_layer:
        return False
    return source_side is None or target_side is None or source_side == target_side


def describe(folder):
    layer, side = LAYERS[folder]
    return f"{folder}/ (layer {layer}{', ' + side if side else ''})"


def read_includes(src):
    """{file: [(line number, included file)]}, paths relative to src."""
    files = {}
    for path in sorted(p for p in src.rglob("*") if p.is_file()):
        relative = path.relative_to(src)
        includes = []
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if match:
                includes.append((number, pathlib.PurePosixPath(match.group(1))))
        files[pathlib.PurePosixPath(relative.as_posix())] = includes
    return files


def find_cycle(files):
    """One cycle among the files' includes, as a list of files, or None."""
    state = {}  # 1: on the current path; 2: done
    path = []

    def visit(node):
        state[node] = 1
        path.append(node)
        for _, target in files.get(node, ()):
            if target not in files:
                continue
            if state.get(target) == 1:
                return path[path.index(target):] + [target]
            if target not in state:
                cycle = visit(target)
                if cycle:
                    return cycle
        path.pop()
        state[node] = 2
        return None

    for node in files:
        if node not in state:
            cycle = visit(node)
            if cycle:
                return cycle
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent / "src")
    parser.add_argument("--print", action="store_true", help="print the graph of folders")
    args = parser.parse_args()

    files = read_includes(args.src)
    faults = []
    edges = {}  # (source folder, target folder): includes
    for source, includes in files.items():
        source_folder = folder_of(source)
        if source_folder is None:
            faults.append(f"src/{source}: its folder has no layer in tools/include_graph.py")
            continue
        for number, target in includes:
            where = f'src/{source}:{number}: #include "{target}"'
            if target not in files:
                faults.append(f"{where}: no such file under src/")
                continue
            target_folder = folder_of(target)
            if target_folder is None:
                continue  # reported as its own file
            edges[source_folder, target_folder] = edges.get((source_folder, target_folder), 0) + 1
            if not may_include(source_folder, target_folder):
                faults.append(f"{where}: {describe(source_folder)} includes {describe(target_folder)}")
    cycle = find_cycle(files)
    if cycle:
        faults.append("a cycle of includes: " + " -> ".join(f"src/{f}" for f in cycle))

    if args.print:
        print("layer folder           side  -> the folders it includes (include lines)")
        for folder in sorted(LAYERS, key=lambda f: (-LAYERS[f][0], f)):
            layer, side = LAYERS[folder]
            targets = sorted((t for s, t in edges if s == folder and t != folder),
                             key=lambda t: (-LAYERS[t][0], t))
            shown = ", ".join(f"{t}/ ({edges[folder, t]})" for t in targets) or "-"
            print(f"{layer:<5} {folder + '/':16} {side or '':5} -> {shown}")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
