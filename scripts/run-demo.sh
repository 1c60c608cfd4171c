#!/usr/bin/env bash
# Builds Kestrune and runs the trapdiv demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/ensure-tools.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target trapdiv trapproc >/dev/null
exec build/demos/trapdiv/trapdiv
