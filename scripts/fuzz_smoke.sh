#!/usr/bin/env bash
# Builds the fuzz preset and runs every libFuzzer program for a short while (FUZZ_SECONDS, 20 by
# default) over its committed corpus fuzz/<component>/corpus/<name>/ (program fuzz_<name>). New interesting inputs
# go to a scratch folder, not into the tree; a crash input is written into the program's corpus
# folder, where it stays as a regression case once committed. Exits non-zero when any program
# finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_EACH=${FUZZ_SECONDS:-20}

cmake --preset fuzz >/dev/null
# Only the fuzz programs (and what they link), not the whole tree a second time.
mapfile -t targets < <(ninja -C build/fuzz -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
if [ "${#targets[@]}" -eq 0 ]; then echo "no fuzz programs"; exit 0; fi
cmake --build --preset fuzz -j"${FUZZ_JOBS:-4}" --target "${targets[@]}"

SCRATCH=$(mktemp -d)
trap 'rm -rf "$SCRATCH"' EXIT
status=0
while IFS= read -r prog; do
  name=$(basename "$prog")
  component=$(basename "$(dirname "$prog")")
  corpus="$ROOT/fuzz/$component/corpus/${name#fuzz_}"
  mkdir -p "$corpus" "$SCRATCH/$name"
  echo "== $component/$name (${SECONDS_EACH}s)"
  if ! "$prog" -max_total_time="$SECONDS_EACH" -print_final_stats=0 \
       -artifact_prefix="$corpus/" "$SCRATCH/$name" "$corpus" \
       >"$SCRATCH/$name.log" 2>&1; then
    echo "!! $name failed; last lines of its log:"
    tail -n 40 "$SCRATCH/$name.log"
    status=1
  else
    grep -E "^#[0-9]+ +DONE" "$SCRATCH/$name.log" || tail -n 1 "$SCRATCH/$name.log"
  fi
done < <(find "$ROOT/build/fuzz/fuzz" -type f -name 'fuzz_*' -perm -u+x | sort)
exit $status
