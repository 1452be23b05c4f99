#!/usr/bin/env bash
# Install what is missing, build everything with the address and undefined-behaviour sanitizers
# (the benchmark programs too, so they keep compiling) and run every test; then the
# concurrency-heavy tests once more under the thread sanitizer, and a short run of every libFuzzer
# program. Tests start and stop the servers they need themselves.
#
# Many tests spend their time waiting on a peer, a socket or a timer, so while the tests run, the
# thread-sanitizer build and then the fuzz build go on at the lowest priority on whatever CPU the
# tests leave idle (the tests keep the priority they always had). On a two-core machine that is
# what keeps the whole run under an hour.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
scripts/deps.sh
cmake --preset asan >/dev/null
cmake --build --preset asan

# The side builds: the thread-sanitizer build compiles only its test programs and what they link,
# the fuzz build only the fuzz programs (clang, a folder of its own). The marker says the first
# is done; the log is printed once each is waited for.
side_log="$here/build/side-builds.log"
tsan_built="$here/build/tsan-built"
rm -f "$tsan_built"
cmake --preset tsan >/dev/null
set -m  # the side builds get a process group of their own, so they can be stopped as one
nice -n 19 bash -c '
  set -e
  cmake --build --preset tsan -j"$(nproc)"
  touch "$1"
  scripts/fuzz_smoke.sh build' _ "$tsan_built" >"$side_log" 2>&1 &
side=$!
set +m
# A failed test or Ctrl-C ends this script; the side builds end with it.
trap 'kill -- -$side 2>/dev/null || true' EXIT

ctest --preset asan "$@"

# The thread-sanitizer tests once their build is done; the fuzz build goes on beside them.
while [ ! -e "$tsan_built" ] && kill -0 $side 2>/dev/null; do sleep 2; done
if [ ! -e "$tsan_built" ]; then
  cat "$side_log"
  echo "test.sh: the thread-sanitizer build failed (above)"
  exit 1
fi
ctest --preset tsan

side_status=0
wait $side || side_status=$?
trap - EXIT
cat "$side_log"
if [ "$side_status" -ne 0 ]; then echo "test.sh: the fuzz build failed (above)"; exit "$side_status"; fi
scripts/fuzz_smoke.sh run
