#!/bin/bash
# The README's first job by hand, as it stands, on the local cluster of
# tools/local_cluster.sh: the test user runs every command behind "$" of
# the section's transcript blocks, in order and in one shell (its LANG is
# not C until the README's own command sets it), and what the commands
# print must be the lines the README shows under them. Root's job, which
# the section describes in words, is refused the way it says, and the shell
# the section opens for trying it is the test user's.
#
#   tests/docs/readme_first_job.sh BUILD_DIR   (as root; exit 77: skipped)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
if [ "$(id -u)" != 0 ] || ! id rinqtest >/dev/null 2>&1; then
  echo "skipped: needs root and the test user rinqtest (tests/run_all.sh makes it)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The section's indented blocks whose first line begins with "$ ".
awk -v section='## A first job by hand' -v first='^[$] ' -f "$top/tests/docs/readme_blocks.awk" \
  "$top/README.md" >"$scratch/readme_transcript"
grep '^\$ ' "$scratch/readme_transcript" | cut -c3- >"$scratch/readme_commands"
if [ "$(wc -l <"$scratch/readme_commands")" -lt 3 ]; then
  echo "the README's first-job section has no transcript to run" >&2
  exit 1
fi

cat >"$scratch/readme_inside.sh" <<'INSIDE'
cd "$CLUSTER_WORK"
# The user's shell: each command echoed behind "$", then run, its standard
# input empty so that nothing reads the list of commands.
cat >"$CLUSTER_BIN/user.sh" <<'USER'
exec 2>&1
while IFS= read -r line <&3; do
  printf '$ %s\n' "$line"
  eval "$line" </dev/null
done 3<"$CLUSTER_BIN/readme_commands"
USER
status=0
timeout -k 5 60 su -s /bin/bash "$CLUSTER_USER" -c \
  "cd '$CLUSTER_WORK' && export LANG=C.UTF-8 HOME='$CLUSTER_WORK' PATH='$CLUSTER_WORK/bin':\$PATH &&
   bash '$CLUSTER_BIN/user.sh'" >/tmp/transcript || status=$?
if [ $status != 0 ]; then
  echo "the user's shell ended with status $status (124: it did not end within 60 s)" >&2
  cat /tmp/transcript >&2
  exit 1
fi
if ! diff -u "$CLUSTER_BIN/readme_transcript" /tmp/transcript >/tmp/transcript.diff; then
  echo "the README's first job prints otherwise than the README shows (- README, + run):" >&2
  cat /tmp/transcript.diff >&2
  exit 1
fi
# Root's job, with the host list the section ends with.
timeout -k 5 60 "$CLUSTER_WORK/bin/rinq" hostname -procs 3 </dev/null >/tmp/root.out 2>&1 &&
  { echo "root's job was not refused:" >&2; cat /tmp/root.out >&2; exit 1; }
for line in "ERROR: 0031-215  Jobs of user id 0 (root) are not run." \
  "ERROR: 0031-024  Reading from the node daemon on "; do
  grep -qF "$line" /tmp/root.out ||
    { echo "root's job does not show \"$line\":" >&2; cat /tmp/root.out >&2; exit 1; }
done
echo "the README's first job ran as it shows"
INSIDE

cd "$top"
LANG=C timeout -k 10 100 tools/local_cluster.sh "$build" rinqtest "$scratch/readme_inside.sh" \
  "$scratch/readme_transcript" "$scratch/readme_commands"

# The shell the section opens on the local cluster for trying it: the
# user's, in the work directory, with rinq on its PATH.
printf 'id -un\npwd\ncommand -v rinq\nexit\n' |
  LANG=C timeout -k 10 60 tools/local_cluster.sh "$build" rinqtest tools/cluster_shell.sh 2>&1 |
  sed 's/\r//g; s/\x1b\[?2004[hl]//g' >"$scratch/shell.out" || true
for line in rinqtest /tmp/rinq-work /tmp/rinq-work/bin/rinq; do
  grep -qx "$line" "$scratch/shell.out" ||
    { echo "tools/cluster_shell.sh does not show \"$line\":" >&2; cat "$scratch/shell.out" >&2; exit 1; }
done
echo "tools/cluster_shell.sh opens the user's shell"
