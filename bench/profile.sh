#!/bin/bash
# Traces one job on the local cluster of tools/local_cluster.sh: the
# launcher (run as the cluster's user) and the super-server with the
# daemons and tasks it starts, each with strace -f and absolute time
# stamps, so one time line shows where a job's time goes.
#
#   sudo bench/profile.sh [OUT_DIR [RINQ_ARGUMENT...]]
#
# OUT_DIR (default build-bench/profile) receives server.trace and one
# launcher.K.trace per traced job: PROFILE_RUNS jobs (default 1) after one
# untraced job that fills the page cache; the job defaults to
# "/bin/true -procs 1" on node1. PROFILE_TRACE
# (default: a few calls that mark the phases) limits what is traced, so the
# time stamps stay close to an untraced run; PROFILE_TRACE= traces every
# call (slower, but it shows all the work). Then
#   bench/trace_phases.py OUT_DIR
# prints the phases of the job.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${BENCH_BUILD_DIR:-$top/build-bench}
out=$(mkdir -p "${1:-$build/profile}" && cd "${1:-$build/profile}" && pwd)
shift || true
[ $# -gt 0 ] || set -- /bin/true -procs 1
mkdir -p "$build"
export PROFILE_OUT=$out PROFILE_ARGS="$*" PROFILE_RUNS=${PROFILE_RUNS:-1} \
  PROFILE_TRACE=${PROFILE_TRACE-execve,clone,clone3,connect,accept4,exit_group,openat,unlink,rename,shutdown,wait4,setgroups,chdir,poll,ppoll}
tools/local_cluster.sh --build Release "$build" - "$top/bench/profile_job.sh"
echo "traces in $out"
