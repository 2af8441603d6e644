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
# doing the same work in the same run, then the figure's target and whether
# it is met. The start and output figures are measured again with the root
# daemon started by xinetd (apt-get install xinetd) with the README's
# entry. The last line names the figures that miss their target. How to
# read the figures and how to profile one job: bench/README.
#
#   sudo bench/run.sh        (settings: see bench/jobs.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${BENCH_BUILD_DIR:-$top/build-bench}
mkdir -p "$build"
g++ -O2 -o "$build/bench_run" "$top/bench/bench_run.cpp"
tools/local_cluster.sh --build Release "$build" - "$top/bench/jobs.sh" "$build/bench_run"
