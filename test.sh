#!/usr/bin/env bash
# Install what is missing, build everything with the address and undefined-behaviour
# sanitizers (the benchmark programs too, so they keep compiling) and run every test. Tests
# start and stop the servers they need themselves.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
scripts/deps.sh
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan "$@"
# The concurrency-heavy tests once more under the thread sanitizer; the tsan build compiles only
# those test programs and what they link.
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan
# A short run of every libFuzzer program over its corpus (clang, separate build folder).
scripts/fuzz_smoke.sh
