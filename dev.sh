#!/usr/bin/env bash
# ./dev.sh build | test | run | bench
#   build  install what is missing, configure and build into build/
#   test   install, build the plain and the sanitizer configuration, run the
#          sanitizer build's unit tests, then every test of the plain build
#   run    install, build the helper with what it runs (sign-worker, the
#          desktop and window libraries) and start it (under an Xvfb of its
#          own when there is no display)
#   bench  install, turn the benchmarks on in build/ (they stay on there),
#          build them, and run the ones named after it (bench NAME [ARGS...])
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD
# The Asio/Beast translation units take up to 3 GB each to compile: keep the
# number of parallel jobs within what memory holds, not only the core count.
mem_jobs=$(awk '/MemTotal/ {j=int($2/1024/1024/2.5); print (j<1)?1:j}' /proc/meminfo)
JOBS=${JOBS:-$(( $(nproc) < mem_jobs ? $(nproc) : mem_jobs ))}

install() { "$ROOT/scripts/install-deps.sh"; }

configure() {  # configure DIR [cmake args...]
  local dir=$1; shift
  local werror=OFF
  [ "${CI:-}" = "true" ] && werror=ON
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DRAVLEK_WERROR=$werror "$@"
}

# The plain build compiles the programs and the tests; the benchmarks only
# once asked for (./dev.sh bench, or -DRAVLEK_BUILD_BENCH=ON).
build_plain() { configure "$ROOT/build"; cmake --build "$ROOT/build" -j "$JOBS"; }
# The sanitizer build compiles only what its run executes: the "unit" tests
# and the programs they start.
build_asan() {
  configure "$ROOT/build-asan" -DRAVLEK_SANITIZE=ON -DRAVLEK_BUILD_BENCH=OFF
  cmake --build "$ROOT/build-asan" -j "$JOBS" --target ravlek-unit-tests
}
build_run() {
  configure "$ROOT/build"
  cmake --build "$ROOT/build" -j "$JOBS" --target ravlek-qes-helper sign-worker
}

build_bench() {
  configure "$ROOT/build" -DRAVLEK_BUILD_BENCH=ON
  cmake --build "$ROOT/build" -j "$JOBS" --target ravlek-benchmarks
}

cmd=${1:-}
case "$cmd" in
  build)
    install
    build_plain
    ;;
  test)
    install
    build_plain
    build_asan
    echo "== sanitizer build: unit tests"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir "$ROOT/build-asan" -L unit --output-on-failure -j "$JOBS"
    echo "== plain build: all tests"
    ctest --test-dir "$ROOT/build" --output-on-failure -j "$JOBS"
    ;;
  run)
    install
    build_run
    if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
      exec xvfb-run -a "$ROOT/build/bin/ravlek-qes-helper" "${@:2}"
    fi
    exec "$ROOT/build/bin/ravlek-qes-helper" "${@:2}"
    ;;
  bench)
    install
    build_bench
    if [ $# -ge 2 ]; then
      exec "$ROOT/build/bin/$2" "${@:3}"
    fi
    ;;
  *)
    echo "usage: ./dev.sh build|test|run|bench [NAME [ARGS...]]" >&2
    exit 2
    ;;
esac
