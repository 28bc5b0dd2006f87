#!/usr/bin/env bash
# Remakes the README's screenshots from a real run: the real-window road test, taking a picture
# of each page on the way. Needs a build (./scripts/test.sh or ./scripts/run.sh makes one).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/setup.sh"
ensure_packages xvfb xauth xdotool x11-utils imagemagick
bash "$root/tests/road.sh" "$root/build/src/tovrin-file-eraser" "$root/docs/screenshots"
