#!/usr/bin/env bash
# Makes the simulator's impact clip: 3 s of a moving test pattern, H.264 baseline in MP4 with
# the index up front, small enough to embed. Needs ffmpeg; run it only to change the clip.
set -euo pipefail
cd "$(dirname "$0")"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x160:rate=25 -t 3 \
  -c:v libx264 -pix_fmt yuv420p -profile:v baseline -crf 30 -movflags +faststart \
  -map_metadata -1 -fflags +bitexact -flags:v +bitexact clip.mp4
ls -l clip.mp4
