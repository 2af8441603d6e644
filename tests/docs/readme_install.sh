#!/bin/bash
# The README's staged install, as it stands: its DESTDIR command, run on
# the build, makes exactly the files its comment lines list, the fixed
# paths below the destination too, and nothing else.
#
#   tests/docs/readme_install.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The indented block of the install section that begins with "DESTDIR=".
block=$(awk -v section='## Install' -v first='^DESTDIR=' -f "$top/tests/docs/readme_blocks.awk" \
  "$top/README.md")
command=$(printf '%s\n' "$block" | grep -v '^#' | head -1)
listed=$(printf '%s\n' "$block" | sed -n 's/^# //p' | tr '\n' ' ' | sed 's/, / /g')
if [ -z "$command" ] || [ -z "$listed" ]; then
  echo "the README's install section shows no staged install with its files" >&2
  exit 1
fi

# Run where the README runs it (the build as "build"), into a stage of
# this test's own.
ln -s "$build" "$scratch/build"
(cd "$scratch" && eval "${command}") >"$scratch/install.log" ||
  { cat "$scratch/install.log" >&2; exit 1; }
# shellcheck disable=SC2086 # the listed paths are brace patterns, expanded here
expected=$(cd "$scratch" && eval "printf '%s\n' $listed" | sort)
made=$(cd "$scratch" && find stage -type f | sort)
if [ "$expected" != "$made" ]; then
  echo "the staged install differs from what the README lists (- README, + made):" >&2
  diff -u <(printf '%s\n' "$expected") <(printf '%s\n' "$made") >&2 || true
  exit 1
fi
echo "the README's staged install made what it lists"
