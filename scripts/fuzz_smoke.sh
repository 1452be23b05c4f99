#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer program for a short while (FUZZ_SECONDS, 20 by
# default) over its committed corpus fuzz/<component>/corpus/<name>/ (program fuzz_<name>). New interesting inputs
# go to a scratch folder, not into the tree; a crash input is written into the program's corpus
# folder, where it stays as a regression case once committed. The programs run side by side, as
# many as there are cores (FUZZ_JOBS). Exits non-zero when any program finds a crash.
#   scripts/fuzz_smoke.sh          build, then run
#   scripts/fuzz_smoke.sh build    only build the fuzz programs (test.sh builds them while other
#                                  tests run)
#   scripts/fuzz_smoke.sh run      only run what was built
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_EACH=${FUZZ_SECONDS:-20}
STEP=${1:-all}
# As many programs at once as the machine has cores (each fuzzer is one process on one core):
# 17 programs of 20 s take 20 s a core-share instead of one after the other.
JOBS=${FUZZ_JOBS:-$(nproc)}

if [ "$STEP" != run ]; then
  cmake --preset fuzz >/dev/null
  # Only the fuzz programs (and what they link), not the whole tree a second time.
  mapfile -t targets < <(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
  if [ "${#targets[@]}" -eq 0 ]; then echo "no fuzz programs"; exit 0; fi
  cmake --build --preset fuzz -j"$JOBS" --target "${targets[@]}"
fi
if [ "$STEP" = build ]; then exit 0; fi

SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT

# One program's run; its log and its result go to the scratch folder, printed in order below.
run_one() {
  local prog=$1 name component corpus
  name=$(basename "$prog")
  component=$(basename "$(dirname "$prog")")
  corpus="$ROOT/fuzz/$component/corpus/${name#fuzz_}"
  mkdir -p "$corpus" "$SCRATCH/$name"
  if "$prog" -max_total_time="$SECONDS_EACH" -print_final_stats=0 \
       -artifact_prefix="$corpus/" "$SCRATCH/$name" "$corpus" \
       >"$SCRATCH/$name.log" 2>&1; then
    echo ok >"$SCRATCH/$name.result"
  else
    echo failed >"$SCRATCH/$name.result"
  fi
}
export -f run_one
export ROOT SCRATCH SECONDS_EACH

mapfile -t programs < <(find "$ROOT/build/fuzz/fuzz" -type f -name 'fuzz_*' -perm -u+x | sort)
printf '%s\0' "${programs[@]}" | xargs -0 -n 1 -P "$JOBS" bash -c 'run_one "$1"' _

status=0
for prog in "${programs[@]}"; do
  name=$(basename "$prog")
  component=$(basename "$(dirname "$prog")")
  echo "== $component/$name (${SECONDS_EACH}s)"
  if [ "$(cat "$SCRATCH/$name.result" 2>/dev/null)" != ok ]; then
    echo "!! $name failed; last lines of its log:"
    tail -n 40 "$SCRATCH/$name.log"
    status=1
  else
    grep -E "^#[0-9]+ +DONE" "$SCRATCH/$name.log" || tail -n 1 "$SCRATCH/$name.log"
  fi
done
exit $status
