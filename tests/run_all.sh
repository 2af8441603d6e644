#!/bin/bash
# Installs what is missing, builds the test configuration (Debug, with
# AddressSanitizer and UndefinedBehaviorSanitizer), runs every test, then
# runs each fuzz target. Exits non-zero on any failure.
#
# End-to-end tests need root (each runs in its own network, mount and UTS
# namespace) and run their programs as the unprivileged user "rinqtest",
# which this script creates when missing. Run it as root, or with sudo.
#
# Settings (environment):
#   BUILD_DIR, FUZZ_BUILD_DIR  where to build (default: build-ci, build-fuzz)
#   JOBS                       parallel builds and tests (default: nproc)
#   FUZZ_SECONDS               run each fuzz target this long from a random
#                              seed instead of the fixed seed and run count
#                              (for longer local runs; CI leaves it unset so
#                              that its verdict depends only on the code)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${BUILD_DIR:-$top/build-ci}
jobs=${JOBS:-$(nproc)}

packages=(cmake make g++ clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev
  libc-dev-bin groff-base bsdextrautils util-linux iproute2 tmux xinetd ksh passwd procps
  openssl ncurses-bin ncurses-base openssh-client openssh-server locales)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$(id -u)" = 0 ] && ! id rinqtest >/dev/null 2>&1; then
  useradd --create-home --shell /bin/sh rinqtest
fi

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DRINQ_SANITIZE=ON
cmake --build "$build" -j "$jobs"
# The test user must be able to read and run what the tests start.
chmod -R a+rX "$build" 2>/dev/null || true
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" -j "$jobs" --output-on-failure

# Fuzz targets: clang with libFuzzer. Each runs from seed 1 for a fixed
# number of runs (about 30 s each on a 15-core machine), over its committed
# seed inputs (tests/fuzz/corpus/<target>) where it has them; what it finds
# goes to a scratch corpus of this run.
declare -A fuzz_runs=([line_edit_fuzz]=100000 [output_buffers_fuzz]=70000
  [protocol_fuzz]=400000 [ssm_read_fuzz]=150000 [vaskd_inbox_fuzz]=100000
  [vaskd_intake_fuzz]=300000)
fuzz_build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
if ls "$top"/tests/fuzz/*_fuzz.cpp >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz_build" -DCMAKE_BUILD_TYPE=Debug \
    -DRINQ_TESTS=OFF -DRINQ_FUZZ=ON
  cmake --build "$fuzz_build" -j "$jobs" --target fuzzers
  for f in "$fuzz_build"/tests/fuzz/*_fuzz; do
    name=$(basename "$f")
    scratch="$f.corpus"
    rm -rf "$scratch"
    mkdir -p "$scratch"
    corpus=("$scratch")
    [ -d "$top/tests/fuzz/corpus/$name" ] && corpus+=("$top/tests/fuzz/corpus/$name")
    if [ -n "${FUZZ_SECONDS:-}" ]; then
      echo "fuzzing $name for $FUZZ_SECONDS s from a random seed"
      bound=(-max_total_time="$FUZZ_SECONDS")
    else
      runs=${fuzz_runs[$name]:-100000}
      echo "fuzzing $name: $runs runs from seed 1"
      bound=(-seed=1 -runs="$runs")
    fi
    "$f" "${bound[@]}" -rss_limit_mb=2048 "${corpus[@]}" >/dev/null 2>"$f.log" \
      || { tail -50 "$f.log"; exit 1; }
  done
fi
echo "all tests passed"
