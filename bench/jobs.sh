# The benchmark jobs, run as root inside the local cluster of
# tools/local_cluster.sh (CLUSTER_BIN, CLUSTER_WORK, CLUSTER_USER), each as
# the cluster's user. Prints one line per figure: wall seconds, the
# baseline's and the ratio, and mpiexec.hydra's and the ratio when Debian's
# mpich is installed. Settings: BENCH_REPEAT (best of, 3), BENCH_BYTES
# (1 GiB), BENCH_SIZES (task counts of the launch figures).
set -euo pipefail
B=$CLUSTER_BIN
W=$CLUSTER_WORK
U=$CLUSTER_USER
repeat=${BENCH_REPEAT:-3}
bytes=${BENCH_BYTES:-1073741824}
sizes=${BENCH_SIZES:-"1 16 64 256 1024"}
hydra=$(command -v mpiexec.hydra || true)
cd "$W"

# Data: random bytes for the streams, text lines for the labelled output.
head -c "$bytes" /dev/urandom >data.bin
awk 'BEGIN { for (i = 0; i < 16 * 1024 * 1024 / 64; ++i) printf "%063d\n", i }' >text16.txt
printf '#!/bin/sh\nexec cat >/dev/null\n' >sink.sh
chmod 0755 sink.sh
hosts() { # $1 tasks on $2 nodes, the nodes in turn
  for i in $(seq 0 $(($1 - 1))); do echo "node$((i % $2 + 1))"; done
}
for n in $sizes 64; do
  hosts "$n" 1 >"hosts.$n.1"
  hosts "$n" 3 >"hosts.$n.3"
done
chown -R "$U" "$W"

# Runs a command as the user, best of $repeat; prints "SECONDS MAXRSS_KB".
measure() {
  local best="" rss=0 line
  printf '%s\n' "$1" >"$W/cmd.sh"
  chown "$U" "$W/cmd.sh"
  for _ in $(seq "$repeat"); do
    line=$(su -s /bin/sh "$U" -c "cd $W && ulimit -n \$(ulimit -Hn) && LANG=C $B/bench_run 'exec sh $W/cmd.sh'" 2>&1 >/dev/null </dev/null | tail -1)
    set -- $line
    if [ "${3:-1}" != 0 ]; then
      echo "FAILED ($line): $(cat "$W/cmd.sh")" >&2
      echo "nan 0"
      return
    fi
    if [ -z "$best" ] || awk "BEGIN { exit !($1 < $best) }"; then
      best=$1
      rss=$2
    fi
  done
  echo "$best $rss"
}
ratio() { awk "BEGIN { if ($2 > 0 && \"$1\" != \"nan\") printf \"%.2f\", $1 / $2; else printf \"-\" }"; }
row() { # name, rinq seconds, baseline seconds, hydra seconds
  printf '%-46s %8.3f %8.3f %6s' "$1" "$2" "$3" "$(ratio "$2" "$3")"
  if [ -n "$4" ]; then printf ' %8s %6s\n' "$4" "$(ratio "$2" "$4")"; else printf '\n'; fi
}

echo "figure                                          rinq s   base s  ratio  hydra s  ratio"
declare -A rss
for nodes in 1 3; do
  for n in $sizes; do
    read -r t r < <(measure "exec $W/bin/rinq /bin/true -procs $n -hostfile hosts.$n.$nodes")
    rss[$n.$nodes]=$r
    read -r base _ < <(measure "for i in \$(seq $n); do /bin/true & done; wait")
    h=""
    if [ -n "$hydra" ]; then
      if [ "$nodes" = 1 ]; then
        read -r h _ < <(measure "exec $hydra -n $n /bin/true")
      else
        read -r h _ < <(measure "exec $hydra -launcher fork -hosts node1,node2,node3 -n $n /bin/true")
      fi
    fi
    row "(a) /bin/true, $n tasks on $nodes node(s)" "$t" "$base" "$h"
  done
done

gib=$(awk "BEGIN { printf \"%.2f\", $bytes / 1073741824 }")
read -r t _ < <(measure "exec $W/bin/rinq /bin/cat data.bin -procs 1 -hostfile hosts.1.1 >/dev/null")
read -r base _ < <(measure "cat data.bin | cat >/dev/null")
h=""
[ -n "$hydra" ] && read -r h _ < <(measure "exec $hydra -n 1 /bin/cat data.bin >/dev/null")
row "(b) $gib GiB of a task's output to /dev/null" "$t" "$base" "$h"

read -r t _ < <(measure "exec $W/bin/rinq ./sink.sh -procs 1 -hostfile hosts.1.1 <data.bin")
h=""
[ -n "$hydra" ] && read -r h _ < <(measure "exec $hydra -n 1 ./sink.sh <data.bin")
row "(c) $gib GiB into a task's standard input" "$t" "$base" "$h"

read -r t _ < <(measure "exec $W/bin/rinq /bin/cat text16.txt -procs 64 -hostfile hosts.64.3 -labelio yes >/dev/null")
read -r base _ < <(measure "for i in \$(seq 64); do cat text16.txt | cat >/dev/null & done; wait")
h=""
[ -n "$hydra" ] && read -r h _ < <(measure "exec $hydra -n 64 -prepend-rank /bin/cat text16.txt >/dev/null")
row "(d) 64 tasks x 16 MiB, labelled" "$t" "$base" "$h"

echo
echo "launcher memory (largest resident set):"
for nodes in 1 3; do
  first=${sizes%% *}
  last=${sizes##* }
  a=${rss[$first.$nodes]}
  z=${rss[$last.$nodes]}
  per=$(awk "BEGIN { if ($last > $first) printf \"%.1f\", ($z - $a) / ($last - $first); else printf \"-\" }")
  echo "  $nodes node(s): $a KiB with $first task(s), $z KiB with $last tasks: $per KiB per task"
done
