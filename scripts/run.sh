#!/usr/bin/env bash
# Builds the program and starts it on an archive (the shipped sample when
# no path is given).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
archive=$(realpath -m -- "${1:-$root/samples/sample.zip}")
cd "$root"
cmake --preset default >/dev/null
cmake --build build/default --target quillobrandex quillobrandex-xadworker
exec build/default/src/quillobrandex "$archive"
