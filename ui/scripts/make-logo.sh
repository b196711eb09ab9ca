#!/usr/bin/env bash
# Draws the 512x512 application logo: a rounded tile with a stylised cloud swept by
# three speed lines. Run from ui/; writes public/logo.png.
set -euo pipefail
cd "$(dirname "$0")/.."
convert -size 512x512 xc:none \
  -fill '#1e5eff' -draw 'roundrectangle 16,16 496,496 112,112' \
  -fill '#3c7bff' -draw 'roundrectangle 16,16 496,280 112,112' \
  -fill '#ffffff' \
  -draw 'circle 220,270 220,190' \
  -draw 'circle 320,250 320,150' \
  -draw 'circle 390,300 390,240' \
  -draw 'roundrectangle 150,270 430,350 40,40' \
  -stroke '#ffffff' -strokewidth 22 -draw 'line 70,390 250,390' \
  -draw 'line 120,430 330,430' -draw 'line 60,200 130,200' \
  -depth 8 -strip -define png:compression-level=9 public/logo.png
