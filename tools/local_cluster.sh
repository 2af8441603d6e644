#!/bin/bash
# Runs a script on a local three-node cluster made of private namespaces:
# PID, mount, network and host name of their own; the node addresses
# 127.0.0.1 (node1, also the home node "rinqhome"), 127.0.0.2 (node2) and
# 127.0.0.3 (node3) on loopback; the vaskv4 service served by a
# super-server that starts the daemon /etc/vaskdv4 per connection; COMPAT
# authentication with the home node trusted (/etc/hosts.equiv); the built
# catalogs at their default path. /etc, /tmp and the catalog directory are
# private overlays: nothing on the machine is changed, and all of it
# vanishes when the script ends.
#
#   tools/local_cluster.sh [--build TYPE] BUILD_DIR USER SCRIPT [FILE...]
#
# BUILD_DIR holds the built rinq, vaskd, catalogs/ and
# tests/cluster/cluster_inetd (with --build they are built there first, of
# CMake build type TYPE); the FILEs are copied beside the programs. USER "-"
# is the user who called sudo, or nobody.
# SCRIPT runs as root inside, with
#   CLUSTER_BIN   the directory of the programs and FILEs (rinq, vaskd, ...)
#   CLUSTER_WORK  a work directory owned by USER, with bin/rinq in it
#   CLUSTER_USER  USER, who runs the jobs (a daemon refuses jobs of root)
#   CLUSTER_INETD_PID, CLUSTER_PORT  the super-server and its vaskv4 port
# Run as root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
type=
if [ "${1:-}" = --build ]; then
  type=$2
  shift 2
fi
if [ $# -lt 3 ]; then
  echo "usage (as root): tools/local_cluster.sh [--build TYPE] BUILD_DIR USER SCRIPT [FILE...]" >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  echo "$(basename "$0"): run it as root (sudo): the cluster is made of private namespaces" >&2
  exit 1
fi
if [ -n "$type" ]; then
  cmake -S "$top" -B "$1" -DCMAKE_BUILD_TYPE="$type" >/dev/null
  cmake --build "$1" -j "$(nproc)" --target rinq vaskd catalogs cluster_inetd >"$1/cluster_build.log" 2>&1 ||
    { tail -30 "$1/cluster_build.log" >&2; exit 1; }
fi
build=$(cd "$1" && pwd)
user=$2
if [ "$user" = - ]; then
  # The jobs run as an ordinary user (a daemon refuses jobs of root).
  user=${SUDO_USER:-nobody}
  [ "$user" = root ] && user=nobody
fi
script=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
shift 3
files=()
for f in "$@"; do files+=("$(cd "$(dirname "$f")" && pwd)/$(basename "$f")"); done

export LC_BUILD="$build" CLUSTER_USER="$user" LC_SCRIPT="$script" LC_FILES="${files[*]:-}"
exec unshare --pid --fork --mount --net --uts --mount-proc bash -euo pipefail -c '
mount --make-rprivate /
ip link set lo up
hostname rinqhome
port=9724
# What the jobs need from the build, kept where the private /tmp cannot
# hide it (the build tree may itself lie under /tmp).
mount -t tmpfs cluster /dev/shm
export CLUSTER_BIN=/dev/shm/cluster
mkdir -p $CLUSTER_BIN
cp "$LC_BUILD/rinq" "$LC_BUILD/vaskd" "$LC_BUILD"/catalogs/*.cat \
  "$LC_BUILD/tests/cluster/cluster_inetd" $LC_FILES "$LC_SCRIPT" $CLUSTER_BIN/
chmod -R a+rX $CLUSTER_BIN
mount -t tmpfs cluster /tmp
chmod 1777 /tmp

# /etc and the catalog directory as overlays over the real ones.
mkdir -p /tmp/.ov/etc/up /tmp/.ov/etc/work /tmp/.ov/loc/up/C /tmp/.ov/loc/work
mount -t overlay cluster -o lowerdir=/etc,upperdir=/tmp/.ov/etc/up,workdir=/tmp/.ov/etc/work /etc
cp $CLUSTER_BIN/*.cat /tmp/.ov/loc/up/C/
mount -t overlay cluster -o lowerdir=/usr/share/locale,upperdir=/tmp/.ov/loc/up,workdir=/tmp/.ov/loc/work \
  /usr/share/locale
printf "127.0.0.1 rinqhome localhost node1\n127.0.0.2 node2\n127.0.0.3 node3\n" >/etc/hosts
# A vaskv4 entry of its own, the only one: an installation on this machine
# (its services line, its node limits and priority files) changes nothing.
sed -i "/^vaskv4[[:space:]]/d" /etc/services
printf "vaskv4 %s/tcp\n" $port >>/etc/services
rm -f /etc/rinq.limits /etc/rinq.priority
printf "COMPAT\n" >/etc/rinq.security
printf "rinqhome\n" >/etc/hosts.equiv # the home node vouches for its users
install -m 0755 $CLUSTER_BIN/vaskd /etc/vaskdv4

# The super-server: one daemon per connection on every node address. Its
# process id is CLUSTER_INETD_PID, so a script can trace it or stop it and
# start another (bench/jobs.sh starts xinetd in its place).
$CLUSTER_BIN/cluster_inetd -p $port 127.0.0.1 127.0.0.2 127.0.0.3 -- /etc/vaskdv4 \
  >/tmp/.inetd.out 2>/tmp/.inetd.err &
export CLUSTER_INETD_PID=$! CLUSTER_PORT=$port
for _ in $(seq 100); do grep -q ready /tmp/.inetd.out && break; sleep 0.1; done

export CLUSTER_WORK=/tmp/rinq-work
mkdir -p $CLUSTER_WORK/bin
install -m 0755 $CLUSTER_BIN/rinq $CLUSTER_WORK/bin/rinq
chown -R "$CLUSTER_USER" $CLUSTER_WORK
bash $CLUSTER_BIN/$(basename "$LC_SCRIPT")
'
