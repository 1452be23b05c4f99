#!/usr/bin/env bash
# Install what is missing, build the release program and run it with the given arguments
# (no arguments: the demo site).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tollamere
if [ $# -eq 0 ]; then set -- --demo; fi
# The site's settings, history and logs live in data/ at the top of the checkout, outside the
# build folder, so a clean build keeps them; TOLLAMERE_DATA, when set, names another folder.
if [ -z "${TOLLAMERE_DATA+set}" ]; then
  export TOLLAMERE_DATA="$here/data"
  mkdir -p "$TOLLAMERE_DATA"
fi
exec build/release/src/tollamere/tollamere "$@"
