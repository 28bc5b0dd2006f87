#!/usr/bin/env bash
# Remakes the README's screenshots from a real run: the real-window road test, taking a picture
# of each page on the way. Installs what that needs where it is missing (an X server, the tools
# that drive and photograph the window, a session bus, and Tahoma, so the pictures show the
# window as designed), and builds the program as ./scripts/run.sh does.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
ensure_packages "${BUILD_PACKAGES[@]}" xvfb xauth xdotool x11-utils imagemagick dbus fonts-wine
BUILD_TARGETS=tovrin-file-eraser build_tree "$root" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
status=0
bash "$root/tests/road.sh" "$root/build/src/tovrin-file-eraser" "$root/docs/screenshots" || status=$?
# The road test skips (77) when a tool is missing: here that is a failure, no pictures were made.
[ $status -eq 0 ] || { echo >&2 "No screenshots: the road test ended with status $status."; exit 1; }
echo "Screenshots remade in $root/docs/screenshots"
