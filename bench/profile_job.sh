# The job of bench/profile.sh, run as root inside the local cluster
# (CLUSTER_BIN, CLUSTER_WORK, CLUSTER_USER, CLUSTER_INETD_PID, CLUSTER_PORT;
# PROFILE_OUT, PROFILE_ARGS, PROFILE_TRACE, PROFILE_RUNS).
set -euo pipefail
W=$CLUSTER_WORK
cd "$W"
n=$(awk '{ for (i = 1; i < NF; ++i) if ($i == "-procs") print $(i + 1) }' <<<"$PROFILE_ARGS")
for _ in $(seq "${n:-1}"); do echo node1; done >"$W/host.list"
chown "$CLUSTER_USER" "$W/host.list"
rm -f "$PROFILE_OUT"/*.trace
# The super-server again, now under strace from its start (a filter of
# system calls then costs nothing for the calls it lets through).
kill "$CLUSTER_INETD_PID"
wait "$CLUSTER_INETD_PID" 2>/dev/null || true
opts=(-f -ttt)
[ -n "$PROFILE_TRACE" ] && opts+=(--seccomp-bpf -e "trace=$PROFILE_TRACE")
strace "${opts[@]}" -o "$PROFILE_OUT/server.trace" \
  "$CLUSTER_BIN/cluster_inetd" -p "$CLUSTER_PORT" 127.0.0.1 127.0.0.2 127.0.0.3 -- /etc/vaskdv4 \
  >/tmp/.inetd.out 2>/tmp/.inetd.err &
server=$!
for _ in $(seq 100); do grep -q ready /tmp/.inetd.out && break; sleep 0.05; done
job="cd $W && LANG=C exec $W/bin/rinq $PROFILE_ARGS"
# One job first, so that the traced ones find the files in the page cache.
su -s /bin/sh "$CLUSTER_USER" -c "$job" </dev/null >/dev/null || true
for k in $(seq "${PROFILE_RUNS:-1}"); do
  strace "${opts[@]}" -o "$PROFILE_OUT/launcher.$k.trace" su -s /bin/sh "$CLUSTER_USER" -c "$job" \
    </dev/null >/dev/null || true
done
# The daemons pause 5 s before they exit.
sleep 6
# strace passes no signal on: the super-server (its child) is ended itself.
kill "$(cat /proc/$server/task/$server/children)"
wait "$server" || true
