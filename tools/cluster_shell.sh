#!/bin/bash
# A shell on the local cluster, for trying jobs by hand: the cluster's user
# in its work directory, with rinq on the PATH. Run it through
# tools/local_cluster.sh, which gives it CLUSTER_USER and CLUSTER_WORK:
#
#   tools/local_cluster.sh --build RelWithDebInfo build-demo - tools/cluster_shell.sh
#
# `exit` ends the shell, and with it the cluster.
set -euo pipefail
cd "$CLUSTER_WORK"
exec su --pty -s /bin/bash "$CLUSTER_USER" -c \
  "cd '$CLUSTER_WORK' && export HOME='$CLUSTER_WORK' PATH='$CLUSTER_WORK/bin':\$PATH PS1='\\u@\\h:\\w\\\$ ' &&
  exec bash --norc -i"
