#!/usr/bin/env python3
"""Checks the tree's #include lines against its link graph.

Reads the manifest the build writes (tests/layering/manifest.cmake) and the
sources and headers of every target, and fails when:

  - a source includes a header of a folder whose library its target links
    neither directly nor through other libraries;
  - a header includes a folder that nothing built from the header's own
    folder links (the header goes wherever its folder's libraries and
    programs go, so it may reach only what they reach); a header of a folder
    that only tests are built from answers to the target that includes it;
  - a header of a folder without a library is included by a target not built
    from that folder (such headers are private to the programs beside them;
    shared headers need a library, an INTERFACE one if nothing is compiled);
  - a target outside the test folders links a library of a test folder;
  - two folders point at each other, through includes or links, directly or
    round a longer loop. Test executables draw no arrows: a unit test beside
    its module may reach above it through the test support.

Only quoted includes are read; <...> headers are the system's. A quoted
include is looked up as the compiler does: beside the including file, then
in the target's include folders. A header found under the build tree (a
generated one) belongs to the folder its include spelling names. Headers
found outside the source and build trees are ignored.

Exit status 0 when the layering holds, 1 with one line per fault otherwise.
"""

import argparse
import os
import re
import sys
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SCANNED = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".inc")
# Folders whose libraries only tests may link.
TEST_FOLDERS = ("tests", "fuzz")


class Target:
    def __init__(self, name, kind, role, folder, sources, links, includes):
        self.name = name
        self.kind = kind
        self.test = role == "test"
        self.folder = folder
        self.sources = sources
        self.links = links
        self.includes = includes

    @property
    def library(self):
        return self.kind.endswith("_LIBRARY")


def split_list(text):
    return [item for item in text.split(";") if item and not item.startswith("::@")]


def read_manifest(path):
    """Returns (source root, binary root, {name: Target})."""
    source_root = binary_root = None
    targets = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "root" and len(fields) == 3:
                source_root, binary_root = fields[1], fields[2]
            elif fields[0] == "target" and len(fields) == 8:
                _, name, kind, role, folder, sources, links, includes = fields
                files = []
                for s in split_list(sources):
                    if "$<" in s:
                        continue
                    files.append(os.path.normpath(os.path.join(folder, s)))
                targets[name] = Target(name, kind, role, folder, files, split_list(links),
                                       split_list(includes))
            else:
                raise SystemExit(f"{path}:{number}: not a manifest line")
    if source_root is None or not targets:
        raise SystemExit(f"{path}: no root line or no targets")
    return source_root, binary_root, targets


def inside(path, root):
    return path == root or path.startswith(root + os.sep)


class Checker:
    def __init__(self, source_root, binary_root, targets):
        self.src = os.path.realpath(source_root)
        self.bin = os.path.realpath(binary_root)
        self.targets = targets
        self.faults = []
        self.seen_faults = set()
        self.edges = {}  # (from folder, to folder) -> the first evidence
        self.files_read = 0
        self.include_cache = {}
        self.closures = {}

        # The folders each target is built from, the libraries each folder
        # holds, and what its headers answer to: every library and program
        # built from it, test executables left out.
        self.built_from = {}
        self.folder_libraries = defaultdict(set)
        self.folder_owners = defaultdict(set)
        for t in targets.values():
            folders = {self.folder_of_source(s) for s in t.sources}
            folders.discard(None)
            if not t.sources:
                folders.add(self.rel(t.folder))
            self.built_from[t.name] = folders
            for folder in folders:
                if t.library:
                    self.folder_libraries[folder].add(t.name)
                if not t.test:
                    self.folder_owners[folder].add(t.name)

    # ----- paths

    def rel(self, path):
        path = os.path.realpath(path)
        if inside(path, self.bin):
            return os.path.relpath(path, self.bin)
        if inside(path, self.src):
            return os.path.relpath(path, self.src)
        return None

    def folder_of_source(self, path):
        r = self.rel(path)
        return None if r is None else os.path.dirname(r)

    def show(self, path, spelling=None):
        path = os.path.realpath(path)
        if inside(path, self.bin):
            return (spelling or os.path.relpath(path, self.bin)) + " (generated)"
        return os.path.relpath(path, self.src)

    def is_test_folder(self, folder):
        return folder.split(os.sep)[0] in TEST_FOLDERS

    def is_test_code(self, t):
        return t.test or self.is_test_folder(self.rel(t.folder) or "")

    # ----- the link graph

    def closure(self, name):
        """The target and every target of the tree it links, directly or not."""
        if name not in self.closures:
            seen, stack = set(), [name]
            while stack:
                n = stack.pop()
                if n in seen or n not in self.targets:
                    continue
                seen.add(n)
                stack.extend(self.targets[n].links)
            self.closures[name] = seen
        return self.closures[name]

    # ----- includes

    def includes_of(self, path):
        if path not in self.include_cache:
            self.files_read += 1
            found = []
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if m:
                        found.append(m.group(1))
            self.include_cache[path] = found
        return self.include_cache[path]

    def resolve(self, spelling, including, target):
        """(resolved path, folder it belongs to), (None, None) for a header of
        the system, or raises LookupError when nothing is found."""
        candidates = [os.path.dirname(including)] + target.includes
        for d in candidates:
            p = os.path.realpath(os.path.join(d, spelling))
            if not os.path.isfile(p):
                continue
            if inside(p, self.bin):
                if inside(os.path.realpath(d), self.bin) and d != candidates[0]:
                    return p, os.path.dirname(os.path.normpath(spelling))
                return p, os.path.dirname(os.path.relpath(p, self.bin))
            if inside(p, self.src):
                return p, os.path.dirname(os.path.relpath(p, self.src))
            return None, None
        raise LookupError(spelling)

    def fault(self, text):
        if text not in self.seen_faults:
            self.seen_faults.add(text)
            self.faults.append(text)

    def edge(self, a, b, evidence):
        if a != b and (a, b) not in self.edges:
            self.edges[(a, b)] = evidence

    def may_reach(self, names, folder):
        """Whether targets `names` may include headers of `folder`."""
        for n in names:
            if folder in self.built_from[n]:
                return True
            if self.closure(n) & self.folder_libraries.get(folder, set()):
                return True
        return False

    def check_target(self, t, checked_headers):
        """Checks the sources of target t and the headers they reach."""
        code = not t.test
        # (file, its folder, whose rules apply: a target name or a folder)
        work = [(s, self.folder_of_source(s), None) for s in t.sources
                if s.endswith(SCANNED)]
        visited = set()
        while work:
            path, folder, owner = work.pop()
            if (path, owner) in visited:
                continue
            visited.add((path, owner))
            if not os.path.isfile(path):
                self.fault(f"{self.show(path)}: a source of {t.name} that is not there")
                continue
            names = [t.name] if owner is None else sorted(self.folder_owners[owner])
            for spelling in self.includes_of(path):
                try:
                    header, hfolder = self.resolve(spelling, path, t)
                except LookupError:
                    self.fault(f"{self.show(path)} includes {spelling}, which {t.name} "
                               f"cannot find")
                    continue
                if header is None:
                    continue
                libs = self.folder_libraries.get(hfolder)
                if not self.may_reach(names, hfolder):
                    if owner is not None:
                        self.fault(f"{self.show(path)} includes {spelling} but nothing built "
                                   f"from {owner}/ ({', '.join(names)}) links a library of "
                                   f"{hfolder}/")
                    elif not libs:
                        self.fault(f"{self.show(path)} includes {spelling} but {hfolder}/ has "
                                   f"no library and {t.name} is not built from it")
                    else:
                        self.fault(f"{self.show(path)} includes {spelling} but {t.name} does "
                                   f"not link any library of {hfolder}/")
                if owner is not None or code:
                    self.edge(folder, hfolder,
                              f"{self.show(path)} includes {self.show(header, spelling)}")
                if self.folder_owners.get(hfolder):
                    # The header answers to what its own folder builds.
                    if (header, hfolder) not in checked_headers:
                        checked_headers.add((header, hfolder))
                        work.append((header, hfolder, hfolder))
                else:
                    work.append((header, hfolder, owner))

    def check(self):
        checked_headers = set()
        for t in self.targets.values():
            self.check_target(t, checked_headers)
        for t in self.targets.values():
            if not self.is_test_code(t):
                for n in sorted(self.closure(t.name) - {t.name}):
                    lib_folder = self.rel(self.targets[n].folder) or ""
                    if self.is_test_folder(lib_folder):
                        self.fault(f"{t.name} ({self.rel(t.folder)}/) links {n} of "
                                   f"{lib_folder}/, which only tests may link")
            if t.test:
                continue
            for n in t.links:
                if n in self.targets:
                    for a in self.built_from[t.name]:
                        for b in self.built_from[n]:
                            self.edge(a, b, f"{t.name} links {n}")
        self.check_cycles()
        return self.faults

    def check_cycles(self):
        """One fault per loop of folders (per strongly connected set)."""
        graph = defaultdict(list)
        for (a, b) in sorted(self.edges):
            graph[a].append(b)
        index, low, on_stack, stack, sets = {}, {}, set(), [], []
        counter = [0]

        def connect(v):
            index[v] = low[v] = counter[0]
            counter[0] += 1
            stack.append(v)
            on_stack.add(v)
            for w in graph[v]:
                if w not in index:
                    connect(w)
                    low[v] = min(low[v], low[w])
                elif w in on_stack:
                    low[v] = min(low[v], index[w])
            if low[v] == index[v]:
                group = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    group.append(w)
                    if w == v:
                        break
                if len(group) > 1:
                    sets.append(set(group))

        for v in sorted(graph):
            if v not in index:
                connect(v)
        for group in sets:
            start = min(group)
            path = self.loop_through(start, group, graph)
            steps = "; ".join(self.edges[(a, b)] for a, b in zip(path, path[1:]))
            folders = " -> ".join(p + "/" for p in path)
            self.fault(f"folders in a loop: {folders} ({steps})")

    @staticmethod
    def loop_through(start, group, graph):
        """The shortest path from start back to start inside group."""
        paths = {start: [start]}
        queue = [start]
        while queue:
            v = queue.pop(0)
            for w in graph[v]:
                if w not in group:
                    continue
                if w == start:
                    return paths[v] + [start]
                if w not in paths:
                    paths[w] = paths[v] + [w]
                    queue.append(w)
        return [start, start]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("manifest", help="layering.tsv written by the build")
    parser.add_argument("--arrows", action="store_true",
                        help="also print every arrow between folders with its first evidence")
    args = parser.parse_args(argv)
    source_root, binary_root, targets = read_manifest(args.manifest)
    checker = Checker(source_root, binary_root, targets)
    faults = checker.check()
    if args.arrows:
        for (a, b), evidence in sorted(checker.edges.items()):
            print(f"{a}/ -> {b}/: {evidence}")
    for f in faults:
        print(f)
    folders = {a for a, _ in checker.edges} | {b for _, b in checker.edges}
    print(f"layering: {len(targets)} targets, {checker.files_read} files, "
          f"{len(folders)} folders, {len(checker.edges)} arrows, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
