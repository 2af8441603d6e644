#!/bin/bash
# Builds the programs and runs a real parallel job on a local three-node
# cluster (tools/local_cluster.sh: private namespaces, the node addresses
# 127.0.0.1-3, a super-server that starts the daemon per connection): TASKS
# tasks (6 by default) on the three nodes in turn, each reading a line of
# the launcher's standard input and printing who and where it is.
#
#   tools/demo_job.sh [TASKS]      (as root; as another user: sudo ...)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${DEMO_BUILD_DIR:-$top/build-demo}

inside=$(mktemp)
trap 'rm -f "$inside"' EXIT
cat >"$inside" <<EOF
tasks=${1:-6}
cd \$CLUSTER_WORK
# One host list line per task, the three nodes in turn.
for i in \$(seq 0 \$((tasks - 1))); do echo "node\$((i % 3 + 1))"; done >hosts
cat >task.sh <<"TASK"
#!/bin/sh
read -r line
node=\${MP_CHILD_INET_ADDR#*:}
echo "task \$MP_CHILD of \$MP_PROCS on node \${node%%,*} read: \$line"
TASK
chmod 0755 task.sh
chown "\$CLUSTER_USER" hosts task.sh
echo "\\\$ echo \"hello, tasks\" | rinq ./task.sh -procs \$tasks -labelio yes -stdoutmode ordered"
status=0
su -s /bin/sh "\$CLUSTER_USER" -c "cd \$CLUSTER_WORK && echo 'hello, tasks' |
  LANG=C MP_HOSTFILE=hosts ./bin/rinq ./task.sh -procs \$tasks -labelio yes -stdoutmode ordered" ||
  status=\$?
echo "rinq exited with status \$status"
exit \$status
EOF
tools/local_cluster.sh --build RelWithDebInfo "$build" - "$inside"
