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
exec build/release/src/tollamere/tollamere "$@"
