#!/usr/bin/env bash
# Builds the back-end tests with AddressSanitizer, LeakSanitizer and UBSan
# into build-asan/: its output goes to WORK/sanitizer-build.log, its exit
# status to WORK/sanitizer-build.status once it has ended.
set -uo pipefail
cd "$(dirname "$0")/../.."
work=$1
echo $$ >"$work/sanitizer-build.started"
started=$SECONDS
{
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQDB_SANITIZE=address,undefined >/dev/null &&
    cmake --build build-asan -j "$(nproc)" --target qdb_backend_tests
  code=$?
  echo "sanitizer build: $((SECONDS - started)) s"
} >"$work/sanitizer-build.log" 2>&1
echo "$code" >"$work/sanitizer-build.status"
