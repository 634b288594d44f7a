#!/usr/bin/env bash
# The format check: every C++ file git tracks against .clang-format. Prints
# each file that differs and ends with 1 if any does; formats nothing.
# With --fix it formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/../.."
fix=0
[ "${1:-}" = "--fix" ] && fix=1
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "format: clang-format is not installed" >&2
  exit 2
fi
differ=0
checked=0
while IFS= read -r -d '' file; do
  checked=$((checked + 1))
  if [ $fix -eq 1 ]; then
    "$format" -i "$file"
  elif ! "$format" --dry-run -Werror "$file" >/dev/null 2>&1; then
    echo "$file"
    differ=$((differ + 1))
  fi
done < <(git ls-files -z -- '*.cpp' '*.h' '*.cc' '*.hpp')
if [ $differ -gt 0 ]; then
  echo "format: $differ of $checked files differ from .clang-format (scripts/lib/format.sh --fix formats them)" >&2
  exit 1
fi
echo "format: $checked files as .clang-format has them"
