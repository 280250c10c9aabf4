#!/usr/bin/env bash
# Draws the tray icon (six sizes, 32 bits per pixel) and the 48x48 logo of the password
# dialog with ImageMagick. The results are committed; run again only to change the artwork.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A blue shield with a white keyhole, on a transparent square.
convert -size 256x256 xc:none \
  -fill '#1f5fbf' -stroke '#123a75' -strokewidth 8 \
  -draw "path 'M 128,16 L 224,52 L 224,120 C 224,180 184,220 128,244 C 72,220 32,180 32,120 L 32,52 Z'" \
  -fill white -stroke none \
  -draw "circle 128,112 128,80" \
  -draw "polygon 112,124 144,124 156,196 100,196" \
  PNG32:"$tmp/shield.png"

for size in 16 32 48 64 128 256; do
  convert "$tmp/shield.png" -resize ${size}x${size} PNG32:"$tmp/icon-$size.png"
done
# Sizes up to 128 as plain bitmaps, 256 as PNG, as the shell expects.
convert "$tmp"/icon-{16,32,48,64,128,256}.png vexlo.ico
convert "$tmp/shield.png" -resize 48x48 -define bmp:format=bmp3 -define bmp3:alpha=true BMP3:logo.bmp
