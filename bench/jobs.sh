# The benchmark jobs, run as root inside the local cluster of
# tools/local_cluster.sh (CLUSTER_BIN, CLUSTER_WORK, CLUSTER_USER,
# CLUSTER_INETD_PID, CLUSTER_PORT), each as the cluster's user. Prints one
# line per figure: wall seconds, the baseline's and the ratio,
# mpiexec.hydra's and the ratio when Debian's mpich is installed, the
# figure's target and whether this run meets it; then the same start and
# output figures with the daemon started by xinetd (when installed) with
# the README's entry; a final line names the figures that miss their
# target. Settings: BENCH_REPEAT (best of, 5), BENCH_BYTES (1 GiB),
# BENCH_SIZES (task counts of the launch figures), BENCH_XINETD (0 skips
# the xinetd rows).
set -euo pipefail
B=$CLUSTER_BIN
W=$CLUSTER_WORK
U=$CLUSTER_USER
repeat=${BENCH_REPEAT:-5}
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
for n in $sizes 1 16 64 256; do
  hosts "$n" 1 >"hosts.$n.1"
  hosts "$n" 3 >"hosts.$n.3"
done
chown -R "$U" "$W"

# Runs each command as the user, best of $repeat, the commands in turn
# (one run of each per round, so a busy moment of the machine falls on all
# of them alike); prints "SECONDS MAXRSS_KB" per command, in order, and
# "nan 0" for a command that failed.
measure() {
  local n=$# i line
  local -a best rss failed
  for ((i = 0; i < n; ++i)); do
    printf '%s\n' "${@:i+1:1}" >"$W/cmd.$i.sh"
    chown "$U" "$W/cmd.$i.sh"
    best[i]=""
    rss[i]=0
    failed[i]=0
  done
  for _ in $(seq "$repeat"); do
    for ((i = 0; i < n; ++i)); do
      [ "${failed[i]}" = 1 ] && continue
      line=$(su -s /bin/sh "$U" -c "cd $W && ulimit -n \$(ulimit -Hn) && LANG=C $B/bench_run 'exec sh $W/cmd.$i.sh'" 2>&1 >/dev/null </dev/null | tail -1)
      read -r secs kb status <<<"$line"
      if [ "${status:-1}" != 0 ]; then
        echo "FAILED ($line): $(cat "$W/cmd.$i.sh")" >&2
        failed[i]=1
        continue
      fi
      if [ -z "${best[i]}" ] || awk "BEGIN { exit !($secs < ${best[i]}) }"; then
        best[i]=$secs
        rss[i]=$kb
      fi
    done
  done
  for ((i = 0; i < n; ++i)); do
    if [ "${failed[i]}" = 1 ]; then echo "nan 0"; else echo "${best[i]} ${rss[i]}"; fi
  done
}
ratio() { awk "BEGIN { if ($2 > 0 && \"$1\" != \"nan\") printf \"%.2f\", $1 / $2; else printf \"-\" }"; }
missed=()
checked=0
# name, rinq seconds, baseline seconds, hydra seconds, target: "hydra<=R"
# (ratio to hydra), "base<=R" (ratio to the baseline) or "" (none).
row() {
  local r_base r_hydra verdict="" value
  r_base=$(ratio "$2" "$3")
  r_hydra=$( [ -n "$4" ] && ratio "$2" "$4" || echo -)
  if [ -n "$5" ]; then
    case $5 in
      hydra*) value=$r_hydra ;;
      base*) value=$r_base ;;
    esac
    checked=$((checked + 1))
    if [ "$value" != - ] && awk "BEGIN { exit !($value <= ${5#*<=}) }"; then
      verdict=yes
    else
      verdict=NO
      missed+=("$1")
    fi
  fi
  printf '%-46s %8.3f %8s %6s %8s %6s  %-11s %s\n' "$1" "$2" "${3:--}" "$r_base" "${4:--}" "$r_hydra" \
    "${5:--}" "${verdict:--}"
}
# The target of a launch figure: n tasks on the given number of nodes.
launch_target() {
  if [ "$2" = 1 ]; then
    case $1 in
      1 | 16) echo "hydra<=0.8" ;;
      64 | 256) echo "hydra<=0.7" ;;
      1024) echo "hydra<=0.3" ;;
    esac
  else
    case $1 in
      1 | 16) echo "hydra<=0.8" ;;
    esac
  fi
}
hydra_launch() { # tasks, nodes: the command
  if [ "$2" = 1 ]; then
    echo "exec $hydra -n $1 /bin/true"
  else
    echo "exec $hydra -launcher fork -hosts node1,node2,node3 -n $1 /bin/true"
  fi
}
# The start figure of n tasks on the given nodes, rinq, the baseline and
# hydra measured in turn.
launch_row() {
  local t r base h=""
  {
    read -r t r
    read -r base _
    if [ -n "$hydra" ]; then read -r h _; fi
  } < <(measure "exec $W/bin/rinq /bin/true -procs $1 -hostfile hosts.$1.$2" \
    "for i in \$(seq $1); do /bin/true & done; wait" ${hydra:+"$(hydra_launch "$1" "$2")"})
  rss[$1.$2]=$r
  row "(a) /bin/true, $1 tasks on $2 node(s)" "$t" "$base" "$h" "$(launch_target "$1" "$2")"
}
# The output figure: rinq, the pipe and hydra in turn.
output_rows() {
  local t base h=""
  {
    read -r t _
    read -r base _
    if [ -n "$hydra" ]; then read -r h _; fi
  } < <(measure "exec $W/bin/rinq /bin/cat data.bin -procs 1 -hostfile hosts.1.1 >/dev/null" \
    "cat data.bin | cat >/dev/null" ${hydra:+"exec $hydra -n 1 /bin/cat data.bin >/dev/null"})
  row "(b) $gib GiB of a task's output to /dev/null" "$t" "$base" "$h" "hydra<=0.8"
  [ "${1:-}" = with_pipe ] && row "(b) the same, against the pipe" "$t" "$base" "" "base<=1.0"
  return 0
}

header() {
  echo "$1"
  echo "figure                                          rinq s   base s  ratio  hydra s  ratio  target      met"
}
header "daemons started by the cluster's own super-server:"
declare -A rss
for nodes in 1 3; do
  for n in $sizes; do
    launch_row "$n" "$nodes"
  done
done

gib=$(awk "BEGIN { printf \"%.2f\", $bytes / 1073741824 }")
output_rows with_pipe

h=""
{
  read -r t _
  read -r base _
  if [ -n "$hydra" ]; then read -r h _; fi
} < <(measure "exec $W/bin/rinq ./sink.sh -procs 1 -hostfile hosts.1.1 <data.bin" \
  "cat data.bin | cat >/dev/null" ${hydra:+"exec $hydra -n 1 ./sink.sh <data.bin"})
row "(c) $gib GiB into a task's standard input" "$t" "$base" "${h:-}" "base<=1.0"

h=""
{
  read -r t _
  read -r base _
  if [ -n "$hydra" ]; then read -r h _; fi
} < <(measure "exec $W/bin/rinq /bin/cat text16.txt -procs 64 -hostfile hosts.64.3 -labelio yes >/dev/null" \
  "for i in \$(seq 64); do cat text16.txt | cat >/dev/null & done; wait" \
  ${hydra:+"exec $hydra -n 64 -prepend-rank /bin/cat text16.txt >/dev/null"})
row "(d) 64 tasks x 16 MiB, labelled" "$t" "$base" "${h:-}" "hydra<=0.4"

echo
echo "launcher memory (largest resident set; target: at most 6 KiB per task):"
for nodes in 1 3; do
  first=${sizes%% *}
  last=${sizes##* }
  a=${rss[$first.$nodes]}
  z=${rss[$last.$nodes]}
  per=$(awk "BEGIN { if ($last > $first) printf \"%.1f\", ($z - $a) / ($last - $first); else printf \"-\" }")
  # Judged only from a large job: at a few tasks the growth is noise.
  verdict=-
  if [ "$last" -ge 256 ]; then
    verdict=yes
    if [ "$per" = - ] || ! awk "BEGIN { exit !($per <= 6) }"; then
      verdict=NO
      missed+=("memory per task, $nodes node(s)")
    fi
    checked=$((checked + 1))
  fi
  echo "  $nodes node(s): $a KiB with $first task(s), $z KiB with $last tasks: $per KiB per task  $verdict"
done

# The deployed path: the root daemon started by xinetd with the README's
# entry, in place of the cluster's super-server. A daemon stays 5 s after
# its job, and the entry lets 16 daemons at once come from one host: the
# figures wait for the daemons of the one before.
xinetd=$(command -v xinetd || true)
if [ "${BENCH_XINETD:-1}" != 0 ] && [ -n "$xinetd" ]; then
  kill "$CLUSTER_INETD_PID"
  cat >/tmp/.xinetd.conf <<'CONF'
service vaskv4
{
    socket_type = stream
    protocol    = tcp
    wait        = no
    user        = root
    server      = /etc/vaskdv4
    instances   = 64
    per_source  = 16
    cps         = 50 10
    env         = VASKD_FIRST_READ_SECONDS=120
}
CONF
  "$xinetd" -dontfork -f /tmp/.xinetd.conf -filelog /tmp/.xinetd.log -pidfile /tmp/.xinetd.pid &
  xpid=$!
  for _ in $(seq 100); do grep -q "Started working" /tmp/.xinetd.log 2>/dev/null && break; sleep 0.1; done
  echo
  header "daemons started by xinetd (README entry):"
  settle() { sleep 5.5; }
  for spec in "1 1" "256 1" "1 3" "16 3"; do
    settle
    launch_row $spec
  done
  settle
  output_rows
  kill "$xpid"
  wait "$xpid" 2>/dev/null || true
fi

echo
if [ ${#missed[@]} = 0 ]; then
  echo "targets: all $checked met"
else
  echo "targets: $((checked - ${#missed[@]})) of $checked met; missed: $(printf '%s; ' "${missed[@]}" | sed 's/; $//')"
fi
