#!/usr/bin/env bash
# Builds Tovrin File Eraser (installing what is missing) and starts it. Needs a display.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
ensure_packages "${BUILD_PACKAGES[@]}" --optional "${RUN_PACKAGES[@]}"
# The program alone: the tests and benchmarks are built by the test command.
BUILD_TARGETS=tovrin-file-eraser build_tree "$root" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
install_hint "The program runs without them; they give it Tahoma, Qt's dialogs in your language, \
and Wayland without Xwayland."
exec "$root/build/src/tovrin-file-eraser"
