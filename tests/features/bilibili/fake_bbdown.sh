#!/bin/sh
# A stand-in for BBDown, which cannot be had in a test. Copied into a tool
# folder as "BBDown". Each run records its arguments (one per line), working
# directory and environment under record/ beside itself, prints BBDown-like
# lines (one of them with a cookie) and exits with the code in the file
# exit-code beside itself (0 when there is none).
here=$(cd "$(dirname "$0")" && pwd)
case "$1" in
  --help) echo "BBDown version 1.6.3, Bilibili Downloader."; exit 0 ;;
esac
rec="$here/record"
mkdir -p "$rec"
: > "$rec/argv"
for a in "$@"; do printf '%s\n' "$a" >> "$rec/argv"; done
pwd > "$rec/cwd"
env > "$rec/env"
echo "BBDown version 1.6.3, Bilibili Downloader."
echo "Cookie: SESSDATA=fakesecret123%2Cx; bili_jct=fakejct456"
echo "[2024-01-01 12:00:00.000] - 获取aid..."
echo "[2024-01-01 12:00:00.100] - 获取aid结束: 170001"
echo "warning line" >&2
code=0
[ -f "$here/exit-code" ] && code=$(cat "$here/exit-code")
exit "$code"
