#!/usr/bin/env python3
"""The layering check on small trees configured by the real CMake.

Each case starts from one good tree (low/ at the ground, mid/ on it, a
program on top, a test beside low/ with its test support, a generated
header), changes a file or two, configures it with the same manifest
function the project's build uses, and runs the checker. A good tree must
pass with no line; every planted fault must give exactly its lines.
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "check_layering.py")
MANIFEST_CMAKE = os.path.join(HERE, "manifest.cmake")

GOOD = {
    "CMakeLists.txt": """
cmake_minimum_required(VERSION 3.25)
project(fixture LANGUAGES CXX)
include_directories(${CMAKE_SOURCE_DIR})
function(fixture_test name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES GR_TEST ON)
endfunction()
add_subdirectory(low)
add_subdirectory(mid)
add_subdirectory(top)
add_subdirectory(tests/support)
add_subdirectory(tests/web)
include(%(manifest)s)
gr_write_layering_manifest(${CMAKE_BINARY_DIR}/layering.tsv)
""",
    "low/CMakeLists.txt": """
add_library(low STATIC low.cpp)
configure_file(version.h.in ${CMAKE_CURRENT_BINARY_DIR}/gen/low/version.h)
target_include_directories(low PUBLIC ${CMAKE_CURRENT_BINARY_DIR}/gen)
fixture_test(low_test low_test.cpp)
target_link_libraries(low_test PRIVATE low support)
""",
    "low/low.h": "#pragma once\n#include <string>\n",
    "low/low.cpp": '#include "low/low.h"\n#include "low/version.h"\n',
    "low/version.h.in": "#pragma once\n",
    # A unit test beside its module reaches above it through the support.
    "low/low_test.cpp": '#include "low/low.h"\n#include "tests/support/home.h"\n',
    "mid/CMakeLists.txt": "add_library(mid STATIC mid.cpp)\ntarget_link_libraries(mid PUBLIC low)\n",
    "mid/mid.h": '#pragma once\n#include "low/low.h"\n',
    "mid/mid.cpp": '#include "mid/mid.h"\n#include "low/version.h"\n',
    "top/CMakeLists.txt": "add_executable(prog main.cpp)\ntarget_link_libraries(prog PRIVATE mid)\n",
    # prog reaches low/ through mid; its own header is private to it.
    "top/main.cpp": '#include "top/options.h"\n#include "mid/mid.h"\n#include "low/low.h"\n',
    "top/options.h": '#pragma once\n#include "low/low.h"\n',
    "tests/support/CMakeLists.txt":
        "add_library(support STATIC home.cpp)\ntarget_link_libraries(support PUBLIC mid)\n",
    "tests/support/home.h": '#pragma once\n#include "mid/mid.h"\n',
    "tests/support/home.cpp": '#include "tests/support/home.h"\n',
    # A test folder with headers and no library, and a source compiled from
    # another folder.
    "tests/web/CMakeLists.txt": """
fixture_test(web_test web_test.cpp ${CMAKE_SOURCE_DIR}/top/replay.cpp)
target_link_libraries(web_test PRIVATE support)
""",
    "tests/web/harness.h": '#pragma once\n#include "tests/support/home.h"\n',
    "tests/web/web_test.cpp": '#include "tests/web/harness.h"\n#include "top/options.h"\n',
    "top/replay.cpp": '#include "top/options.h"\n',
}

# (name, files changed or added, the checker's exact lines)
CASES = [
    ("SourceIncludesAFolderItsTargetDoesNotLink",
     {"low/low.cpp": '#include "low/low.h"\n#include "mid/mid.h"\n'},
     # An include upwards is also a loop of folders.
     ["low/low.cpp includes mid/mid.h but low does not link any library of mid/",
      "folders in a loop: low/ -> mid/ -> low/ (low/low.cpp includes mid/mid.h; "
      "mid/mid.h includes low/low.h)"]),
    ("HeaderAnswersToItsFolderLibraryNotToWhoIncludesIt",
     # prog links mid and low, but low's header may reach only what low links.
     {"low/low.h": '#pragma once\n#include "mid/mid.h"\n'},
     ["low/low.h includes mid/mid.h but nothing built from low/ (low) links a library of mid/",
      "folders in a loop: low/ -> mid/ -> low/ (low/low.h includes mid/mid.h; "
      "mid/mid.h includes low/low.h)"]),
    ("PrivateHeaderOfAProgramFolderIncludedFromElsewhere",
     {"mid/mid.cpp": '#include "mid/mid.h"\n#include "top/options.h"\n'},
     ["mid/mid.cpp includes top/options.h but top/ has no library and mid is not built from it",
      "folders in a loop: mid/ -> top/ -> mid/ (mid/mid.cpp includes top/options.h; "
      "top/main.cpp includes mid/mid.h)"]),
    ("ProductionCodeIncludingTestSupport",
     {"top/main.cpp": '#include "mid/mid.h"\n#include "tests/support/home.h"\n'},
     ["top/main.cpp includes tests/support/home.h but prog does not link any library of "
      "tests/support/"]),
    ("ProductionCodeLinkingTestSupport",
     {"top/CMakeLists.txt":
          "add_executable(prog main.cpp)\ntarget_link_libraries(prog PRIVATE mid support)\n"},
     ["prog (top/) links support of tests/support/, which only tests may link"]),
    ("GeneratedHeaderWithoutTheLibraryThatMakesIt",
     # The include folder is there, the library is not linked.
     {"top/CMakeLists.txt": "add_library(side STATIC side.cpp)\n"
                            "target_include_directories(side PRIVATE ${CMAKE_BINARY_DIR}/low/gen)\n"
                            "add_executable(prog main.cpp)\n"
                            "target_link_libraries(prog PRIVATE mid)\n",
      "top/side.cpp": '#include "low/version.h"\n'},
     ["top/side.cpp includes low/version.h but side does not link any library of low/"]),
    ("ProgramAndLibraryFoldersPointingAtEachOther",
     # Every include is linked; the two folders still stand on each other.
     {"mid/CMakeLists.txt": "add_library(mid STATIC mid.cpp)\n"
                            "target_link_libraries(mid PUBLIC low)\n"
                            "add_executable(mid-tool tool.cpp)\n"
                            "target_link_libraries(mid-tool PRIVATE extra)\n",
      "mid/tool.cpp": '#include "top/extra.h"\n',
      "top/CMakeLists.txt": "add_library(extra STATIC extra.cpp)\n"
                            "target_link_libraries(extra PUBLIC mid)\n"
                            "add_executable(prog main.cpp)\n"
                            "target_link_libraries(prog PRIVATE mid)\n",
      "top/extra.h": '#pragma once\n#include "mid/mid.h"\n',
      "top/extra.cpp": '#include "top/extra.h"\n'},
     ["folders in a loop: mid/ -> top/ -> mid/ (mid/tool.cpp includes top/extra.h; "
      "top/extra.h includes mid/mid.h)"]),
    ("LongerLoopThroughLinks",
     # Three folders each linking the next, with no include at all.
     {"top/CMakeLists.txt": GOOD["top/CMakeLists.txt"] + "add_subdirectory(a)\n"
                                                         "add_subdirectory(b)\n"
                                                         "add_subdirectory(c)\n",
      "top/a/CMakeLists.txt": "add_library(a STATIC a.cpp)\ntarget_link_libraries(a PUBLIC b)\n",
      "top/b/CMakeLists.txt": "add_library(b STATIC b.cpp)\ntarget_link_libraries(b PUBLIC c)\n",
      "top/c/CMakeLists.txt": "add_library(c STATIC c.cpp)\ntarget_link_libraries(c PUBLIC a)\n",
      "top/a/a.cpp": "", "top/b/b.cpp": "", "top/c/c.cpp": ""},
     ["folders in a loop: top/a/ -> top/b/ -> top/c/ -> top/a/ (a links b; b links c; "
      "c links a)"]),
    ("MissingQuotedHeader",
     {"mid/mid.cpp": '#include "mid/mid.h"\n#include "mid/gone.h"\n'},
     ["mid/mid.cpp includes mid/gone.h, which mid cannot find"]),
]


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace("%(manifest)s", MANIFEST_CMAKE))


def check(files):
    """Configures the tree and runs the checker: (exit status, fault lines)."""
    with tempfile.TemporaryDirectory() as tmp:
        src, build = os.path.join(tmp, "src"), os.path.join(tmp, "build")
        write_tree(src, files)
        cmake = os.environ.get("GR_CMAKE", "cmake")
        configure = subprocess.run([cmake, "-S", src, "-B", build], capture_output=True,
                                   text=True, timeout=120)
        if configure.returncode != 0:
            raise AssertionError("cmake failed:\n" + configure.stdout + configure.stderr)
        run = subprocess.run([sys.executable, CHECKER, os.path.join(build, "layering.tsv")],
                             capture_output=True, text=True, timeout=60)
        lines = run.stdout.splitlines()
        if not lines or not lines[-1].startswith("layering: "):
            raise AssertionError("no summary line:\n" + run.stdout + run.stderr)
        return run.returncode, lines[:-1]


class LayeringCheck(unittest.TestCase):
    def test_good_tree_passes(self):
        status, faults = check(GOOD)
        self.assertEqual(faults, [])
        self.assertEqual(status, 0)

    def test_planted_faults(self):
        for name, changes, expected in CASES:
            with self.subTest(name):
                status, faults = check({**GOOD, **changes})
                self.assertEqual(status, 1)
                self.assertEqual(faults, expected)


if __name__ == "__main__":
    unittest.main()
