#!/usr/bin/env bash
# Builds the program and its GUI tests with a sanitizer and runs the GUI tests (label "gui": real
# windows, pages, the platform contract on GTK, the whole program) under an X server and a session bus.
#   scripts/sanitize.sh asan [CTEST ARGUMENTS...]   AddressSanitizer with UndefinedBehaviorSanitizer
#   scripts/sanitize.sh tsan [CTEST ARGUMENTS...]   ThreadSanitizer
# The build goes to build-asan/ or build-tsan/ ($MIROK_SANITIZE_BUILD_DIR instead), with
# $MIROK_SANITIZE_JOBS parallel jobs (4 by default). Only third-party code is suppressed: the lists in
# tests/sanitizers/ say why for each entry. A finding fails the test that made it.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-}
shift || true
case "$kind" in
  asan) flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" ;;
  tsan) flags="-fsanitize=thread -fno-omit-frame-pointer" ;;
  *)
    echo "usage: scripts/sanitize.sh asan|tsan [ctest arguments...]" >&2
    exit 2
    ;;
esac
build=${MIROK_SANITIZE_BUILD_DIR:-build-$kind}
suppressions=$PWD/tests/sanitizers

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIROK_BENCH=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
fi
# The GUI tests and the programs they start; the other test programs are left unbuilt.
cmake --build "$build" -j "${MIROK_SANITIZE_JOBS:-4}" \
  --target gtk_tests gtk_probe pages_test platform_contract_gtk e2e_tests roza-mirok

# A report ends the process with a status of its own, so that the test fails; child processes
# (the program, the probe) inherit the options.
export ASAN_OPTIONS="exitcode=23:fast_unwind_on_malloc=0:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1"
export LSAN_OPTIONS="exitcode=23:suppressions=$suppressions/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=23"
export TSAN_OPTIONS="exitcode=23:halt_on_error=0:second_deadlock_stack=1:suppressions=$suppressions/tsan.supp:print_suppressions=0"
source scripts/test-session.sh
in_test_session ctest --test-dir "$build" -L gui --output-on-failure -j "${MIROK_SANITIZE_TESTS:-4}" --timeout 600 "$@"
