#!/usr/bin/env bash
# Checks or fixes the layout of every C++ source and header against the
# repository's .clang-format.
#
#   bash scripts/format.sh --check [FILE...]   # names each file that differs; status 1 if any
#   bash scripts/format.sh [FILE...]           # rewrites the files in place
#
# Without FILE it takes every tracked C++ file: *.cpp, *.cc, *.h and the
# header templates the build fills in (*.h.in). The layout depends on the
# version of clang-format, so the one of Debian 12 (clang-format-14) is used
# when it is there; CLANG_FORMAT names another.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
case "${1:-}" in
  -h | --help)
    sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  -*)
    echo "format: unknown option $1 (--check or none)" >&2
    exit 2
    ;;
esac

tool=${CLANG_FORMAT:-}
if [ -z "$tool" ]; then
  for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null; then
      tool=$candidate
      break
    fi
  done
fi
if [ -z "$tool" ] || ! command -v "$tool" >/dev/null; then
  echo "format: clang-format is missing (bash scripts/setup.sh installs it)" >&2
  exit 2
fi

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.cpp' '*.cc' '*.h' '*.h.in')
  else
    # A copy of the tree without git: the same kinds of file, build trees left out.
    mapfile -t files < <(find . -path './build*' -prune -o -type f \
      \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.h.in' \) -print |
      sed 's|^\./||' | sort)
  fi
fi
[ ${#files[@]} -gt 0 ] || exit 0

if [ "$check" -eq 0 ]; then
  "$tool" -i --style=file "${files[@]}"
  exit 0
fi

# One run over all files; each differing file is then named once from the
# tool's diagnostics ("FILE:LINE:COL: error: ..."), not each of its lines.
status=0
report=$("$tool" --dry-run --Werror --style=file "${files[@]}" 2>&1 >/dev/null) || status=$?
if [ "$status" -ne 0 ]; then
  mapfile -t differing < <(printf '%s\n' "$report" |
    sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
  if [ ${#differing[@]} -eq 0 ]; then
    # Not a layout difference: the tool itself failed. Show what it said.
    printf '%s\n' "$report" | head -20 >&2
    echo "format: $tool failed (status $status)" >&2
    exit 2
  fi
  echo "format: ${#differing[@]} of ${#files[@]} files differ from .clang-format ($tool):"
  printf '  %s\n' "${differing[@]}"
  echo "format: bash scripts/format.sh fixes them in place"
  exit 1
fi
echo "format: ${#files[@]} files match .clang-format ($tool)"
