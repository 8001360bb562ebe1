#!/usr/bin/env bash
# The tree's C and C++ files through clang-format with the tree's .clang-format: rewritten in
# place, or with --check only compared (one line per file that differs, exit 1 when any does).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print)
fi
if [ "${1:-}" != --check ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
status=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! clang-format "$f" | cmp -s - "$f"; then
    echo "format: $f differs from its clang-format layout (bash scripts/format.sh rewrites it)"
    status=1
  fi
done
exit $status
