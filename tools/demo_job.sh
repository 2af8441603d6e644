#!/bin/bash
# Builds the programs and runs a real parallel job on a local three-node
# cluster: private PID, mount, network and host-name namespaces, the three
# node addresses 127.0.0.1-3 on loopback, a super-server that starts the
# daemon (/etc/vaskdv4) per connection, and six tasks that each read a line
# of the launcher's standard input and print who and where they are.
# Nothing on the machine is changed: /etc, /tmp and the catalog directory
# are private overlays that vanish with the namespaces.
#
#   sudo tools/demo_job.sh [TASKS]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
tasks=${1:-6}
build=${DEMO_BUILD_DIR:-$top/build-demo}
port=9724

if [ "$(id -u)" != 0 ]; then
  echo "demo_job.sh: run it as root (sudo): it makes private namespaces" >&2
  exit 1
fi
# The job runs as an ordinary user (a daemon refuses jobs of root).
user=${SUDO_USER:-nobody}
[ "$user" = root ] && user=nobody

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target rinq vaskd catalogs cluster_inetd >/dev/null

export DEMO_BUILD="$build" DEMO_USER="$user" DEMO_TASKS="$tasks" DEMO_PORT="$port"
exec unshare --pid --fork --mount --net --uts --mount-proc bash -euo pipefail -c '
mount --make-rprivate /
ip link set lo up
hostname rinqhome
# What the job needs from the build, kept where the private /tmp cannot
# hide it (the build tree may itself lie under /tmp).
mount -t tmpfs demo /dev/shm
mkdir -p /dev/shm/demo
cp "$DEMO_BUILD/rinq" "$DEMO_BUILD/vaskd" "$DEMO_BUILD"/catalogs/*.cat \
  "$DEMO_BUILD/tests/cluster/cluster_inetd" /dev/shm/demo/
DEMO_BUILD=/dev/shm/demo
mount -t tmpfs demo /tmp
chmod 1777 /tmp

# /etc and the catalog directory as overlays over the real ones.
mkdir -p /tmp/.ov/etc/up /tmp/.ov/etc/work /tmp/.ov/loc/up/C /tmp/.ov/loc/work
mount -t overlay demo -o lowerdir=/etc,upperdir=/tmp/.ov/etc/up,workdir=/tmp/.ov/etc/work /etc
cp "$DEMO_BUILD"/*.cat /tmp/.ov/loc/up/C/
mount -t overlay demo -o lowerdir=/usr/share/locale,upperdir=/tmp/.ov/loc/up,workdir=/tmp/.ov/loc/work \
  /usr/share/locale
printf "127.0.0.1 rinqhome localhost node1\n127.0.0.2 node2\n127.0.0.3 node3\n" >/etc/hosts
printf "vaskv4 %s/tcp\n" "$DEMO_PORT" >>/etc/services
printf "COMPAT\n" >/etc/rinq.security
printf "rinqhome\n" >/etc/hosts.equiv # the home node vouches for its users
install -m 0755 "$DEMO_BUILD/vaskd" /etc/vaskdv4

# The super-server: one daemon per connection on every node address.
"$DEMO_BUILD/cluster_inetd" -p "$DEMO_PORT" 127.0.0.1 127.0.0.2 127.0.0.3 \
  -- /etc/vaskdv4 >/tmp/.inetd.out 2>/tmp/.inetd.err &
for _ in $(seq 100); do grep -q ready /tmp/.inetd.out && break; sleep 0.1; done

# The job: the launcher, a host list and the task program.
work=/tmp/rinq-demo
mkdir -p $work/bin
install -m 0755 "$DEMO_BUILD/rinq" $work/bin/rinq
# One host list line per task, the three nodes in turn.
for i in $(seq 0 $((DEMO_TASKS - 1))); do echo "node$((i % 3 + 1))"; done >$work/hosts
cat >$work/task.sh <<"EOF"
#!/bin/sh
read -r line
node=${MP_CHILD_INET_ADDR#*:}
echo "task $MP_CHILD of $MP_PROCS on node ${node%%,*} read: $line"
EOF
chmod 0755 $work/task.sh
chown -R "$DEMO_USER" $work

echo "\$ echo \"hello, tasks\" | rinq ./task.sh -procs $DEMO_TASKS -labelio yes -stdoutmode ordered"
status=0
su -s /bin/sh "$DEMO_USER" -c "cd $work && echo \"hello, tasks\" |
  LANG=C MP_HOSTFILE=hosts ./bin/rinq ./task.sh -procs $DEMO_TASKS -labelio yes -stdoutmode ordered" ||
  status=$?
echo "rinq exited with status $status"
exit $status
'
