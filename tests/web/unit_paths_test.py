#!/usr/bin/env python3
"""The systemd units of deploy/ against the install steps of deploy/README.md.

A unit under ProtectSystem=strict does not start when a path of its
ReadWritePaths= or ReadOnlyPaths= is missing, unless the path carries a
leading "-"; and its programs can write nothing outside those paths. So on a
fresh install made by the guide's steps, every required path of every unit
must be a directory the steps make, and every directory a unit's programs
write must lie inside the unit's writable paths and exist: made by the steps,
or below a writable path where the program can make it itself.

    python3 tests/web/unit_paths_test.py [SOURCE_DIR]
"""
import os
import re
import shlex
import sys
import unittest

SOURCE = os.path.abspath(
    sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
DEPLOY = os.path.join(SOURCE, "deploy")
HOME = "/var/lib/rating"

# The directories of the home each program writes: (path, required). An
# optional one is used only when the operator made it (the shared image).
WRITES = {
    "gen_rating": [("logs", True), ("images", False)],
    "rating-site": [("logs", True), ("stat/join", True), ("images", False)],
    "rating-members": [("logs", True), ("conf/accounts", True), ("stat/members", True)],
    "counter": [("logs", True), ("stat", True)],
    "rating-stats": [("stat", True)],
    # The builder makes stat/generations/<N>/ and renames the link stat/rating.
    "rating-build": [("logs", True), ("stat", True), ("stat/build", True)],
    # The builder's drop-in fetches the hosts' day files with rsync.
    "rsync": [("hosts", True)],
    "rating-publish": [],
}


def ancestors(path):
    """The path and every directory above it, / excluded."""
    out = []
    while path not in ("/", ""):
        out.append(path)
        path = os.path.dirname(path)
    return out


def guide_directories(text):
    """Every directory the guide's install commands make: install -d makes
    each named directory and the ones above it, install -D the directories
    above its destination."""
    made = set()
    for line in text.splitlines():
        words = shlex.split(line.strip(), comments=True) if line.strip().startswith("install ") else []
        if not words:
            continue
        paths, make_dirs, make_parents = [], False, False
        i = 1
        while i < len(words):
            w = words[i]
            if w in ("-o", "-g", "-m"):
                i += 2
                continue
            if w.startswith("-"):
                make_dirs |= "d" in w
                make_parents |= "D" in w
            else:
                paths.append(w)
            i += 1
        if make_dirs:
            for p in paths:
                made.update(ancestors(os.path.normpath(p)))
        elif make_parents and paths:
            made.update(ancestors(os.path.dirname(os.path.normpath(paths[-1]))))
    return made


def unit_settings(text):
    """(paths, programs) of a unit's text: paths as (path, required) from
    ReadWritePaths= and ReadOnlyPaths= with whether each is writable, and
    the programs its Exec lines run."""
    paths, programs = [], set()
    # Continued lines (a trailing backslash) are one setting.
    for line in re.sub(r"\\\n", " ", text).splitlines():
        m = re.match(r"\s*(ReadWritePaths|ReadOnlyPaths|Exec\w+)=(.*)", line)
        if not m:
            continue
        key, value = m.groups()
        if key.startswith("Exec"):
            words = value.split()
            # spawn-fcgi runs the program after "--".
            if "--" in words:
                words = words[words.index("--") + 1:]
            if words:
                programs.add(os.path.basename(words[0].lstrip("-@+!")))
            continue
        for entry in value.split():
            required = not entry.startswith("-")
            path = os.path.normpath(entry.lstrip("-+"))
            paths.append((path, required, key == "ReadWritePaths"))
    return paths, programs


def problems(unit_name, unit_text, guide_made):
    """What would stop the unit on a fresh install, as lines of text."""
    found = []
    paths, programs = unit_settings(unit_text)
    writable = [p for p, _, rw in paths if rw]
    for path, required, _ in paths:
        if required and path not in guide_made:
            found.append(f"{unit_name}: {path} is required (no '-') but no install step makes it")
    for program in sorted(programs):
        if program not in WRITES:
            found.append(f"{unit_name}: runs {program}, whose directories this test does not know")
            continue
        for rel, required in WRITES[program]:
            path = os.path.join(HOME, rel)
            if not any(path == w or path.startswith(w + "/") for w in writable):
                found.append(f"{unit_name}: {program} writes {path}, outside its ReadWritePaths")
            elif required and path not in guide_made and not any(
                    path.startswith(w + "/") for w in writable):
                found.append(f"{unit_name}: {program} needs {path}, which no install step makes "
                             "and it cannot make itself")
    return found


def shipped_units():
    """(name, text) of every shipped unit, a drop-in read with its unit."""
    units = {}
    for folder in ("systemd", "hosts"):
        for name in sorted(os.listdir(os.path.join(DEPLOY, folder))):
            if name.endswith(".service"):
                with open(os.path.join(DEPLOY, folder, name), encoding="utf-8") as f:
                    units[f"{folder}/{name}"] = f.read()
    with open(os.path.join(DEPLOY, "hosts", "rating-build-publish.conf"), encoding="utf-8") as f:
        units["systemd/rating-build.service + hosts/rating-build-publish.conf"] = (
            units["systemd/rating-build.service"] + "\n" + f.read())
    return units


class UnitPaths(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(DEPLOY, "README.md"), encoding="utf-8") as f:
            cls.made = guide_directories(f.read())

    def test_guide_steps_are_read(self):
        # The parser finds the home's folders; without this a guide whose
        # steps it could not read would leave every required path "missing".
        for path in ("/var/lib/rating/stat", "/var/lib/rating/logs",
                     "/var/lib/rating/stat/rating"):
            self.assertIn(path, self.made)

    def test_every_unit_starts_on_a_fresh_install(self):
        units = shipped_units()
        self.assertGreaterEqual(len(units), 7)
        found = []
        for name, text in units.items():
            found += problems(name, text, self.made)
        self.assertEqual(found, [], "\n" + "\n".join(found))

    def test_a_missing_directory_or_a_denied_write_is_found(self):
        # The faults this test exists for, on units made up here.
        cases = [
            ("ReadWritePaths=/var/lib/rating/logs /var/lib/rating/nowhere\n"
             "ExecStart=/usr/local/bin/gen_rating\n", "nowhere is required"),
            ("ReadWritePaths=/var/lib/rating/logs\n"
             "ExecStart=/usr/bin/spawn-fcgi -s /run/x.sock -- /usr/local/bin/rating-site\n",
             "writes /var/lib/rating/stat/join, outside"),
            ("ReadWritePaths=/var/lib/rating/logs -/var/lib/rating/stat/join -/var/lib/rating/images\n"
             "ExecStart=/usr/bin/spawn-fcgi -s /run/x.sock -- /usr/local/bin/rating-site\n",
             "needs /var/lib/rating/stat/join"),
        ]
        made = self.made - {"/var/lib/rating/stat/join"}
        for text, expected in cases:
            with self.subTest(expected=expected):
                self.assertTrue(any(expected in p for p in problems("test", text, made)),
                                problems("test", text, made))
        sound = ("ReadWritePaths=/var/lib/rating/logs -/var/lib/rating/images\n"
                 "ExecStart=/usr/local/bin/gen_rating\n")
        self.assertEqual(problems("test", sound, made), [])


if __name__ == "__main__":
    unittest.main()
