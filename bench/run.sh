#!/bin/bash
# Benchmarks of the launcher on a local three-node cluster (not tests):
#   (a) launch of /bin/true with 1, 16, 64, 256 and 1024 tasks, on one node
#       and on three nodes, against starting as many /bin/true from a shell;
#   (b) 1 GiB of one task's standard output to /dev/null, against
#       "cat file | cat > /dev/null" on the same file;
#   (c) 1 GiB into one task's standard input, likewise;
#   (d) 64 tasks each writing 16 MiB, labelled, against 64 of those pipes.
# Each prints the wall time, the ratio to its baseline and, when Debian's
# mpich is installed (apt-get install mpich), the ratio to mpiexec.hydra
# doing the same work in the same run. Targets: (a) 256 tasks on one node
# no slower than mpiexec.hydra -n 256 /bin/true; (b) and (c) at least
# Hydra's throughput; the launcher's memory per task stays small at 1024
# tasks (printed at the end).
#
#   sudo bench/run.sh        (settings: see bench/jobs.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${BENCH_BUILD_DIR:-$top/build-bench}
mkdir -p "$build"
g++ -O2 -o "$build/bench_run" "$top/bench/bench_run.cpp"
tools/local_cluster.sh --build Release "$build" - "$top/bench/jobs.sh" "$build/bench_run"
