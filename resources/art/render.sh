#!/usr/bin/env bash
# Renders the artwork from its SVG sources into the PNGs the program embeds. Run by hand after
# changing a source; needs librsvg2-bin, imagemagick and fonts-dejavu-core.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=$here/..
icons=$here/../../packaging/icons
mkdir -p "$icons"

convert=/usr/bin/convert  # ImageMagick's, whatever else is called that on the PATH

# Page pictures: 256 colours, as 8-bit indexed PNG; once at their size and once at twice it
# (name@2x.png), which Qt picks on a screen of pixel ratio 2.
for name in welcome banner process finish; do
    for zoom in 1 2; do
        suffix=$([ "$zoom" = 1 ] || echo "@${zoom}x")
        rsvg-convert -z "$zoom" "$here/$name.svg" -o "$here/$name.tmp.png"
        "$convert" "$here/$name.tmp.png" -alpha off -dither FloydSteinberg -colors 256 \
            "PNG8:$out/$name$suffix.png"
        rm "$here/$name.tmp.png"
    done
done

# Icon: 32-bit with alpha at each size, and the scalable source for the desktop.
for size in 16 22 24 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" "$here/icon.svg" -o "$icons/tovrin-file-eraser-$size.png"
done
cp "$here/icon.svg" "$icons/tovrin-file-eraser.svg"
