#!/usr/bin/env bash
# Builds Tovrin File Eraser (installing what is missing) and starts it. Needs a display.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
ensure_packages "${BUILD_PACKAGES[@]}"
# The program alone: the tests and benchmarks are built by the test command.
BUILD_TARGETS=tovrin-file-eraser build_project "$root" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec "$root/build/src/tovrin-file-eraser"
