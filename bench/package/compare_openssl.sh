#!/usr/bin/env bash
# Times open + decipher + verify of a 64 MB enciphered package against
# "openssl enc -d -aes-128-cbc" followed by "openssl dgst -sha1" on the same bytes, best of 5 each.
# Usage: bench/package/compare_openssl.sh [build folder, default build/default]
set -euo pipefail
build=${1:-build/default}
mk=$build/tools/mkpackage/mkpackage
timer=$build/bench/package/package_open_time
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

key=$(openssl rand -hex 16)
iv=$(openssl rand -hex 16)
head -c $((64 << 20)) /dev/urandom > "$work/image.bin"
export PHONEUPD_SETTINGS=$work/settings.ini
printf '[package]\naes_key = %s\naes_iv = %s\ntrusted_key = %s\n' "$key" "$iv" "$("$mk" fingerprint)" > "$PHONEUPD_SETTINGS"
"$mk" build --kind 8 -o "$work/pkg.ucc" --part "$work/image.bin" --aes-key "$key" --aes-iv "$iv"
tail -c +9 "$work/pkg.ucc" > "$work/stream.bin"   # the cipher stream behind the 8-byte magic
cat "$work/pkg.ucc" "$work/stream.bin" > /dev/null  # both in the page cache

now() { date +%s.%N; }
best_ours=999; best_openssl=999
for _ in 1 2 3 4 5; do
  t=$("$timer" "$work/pkg.ucc")
  best_ours=$(awk -v a="$best_ours" -v b="$t" 'BEGIN { print (b < a) ? b : a }')
  s=$(now)
  openssl enc -d -aes-128-cbc -K "$key" -iv "$iv" -nopad -in "$work/stream.bin" -out "$work/plain.bin"
  openssl dgst -sha1 "$work/plain.bin" > /dev/null
  e=$(now)
  best_openssl=$(awk -v a="$best_openssl" -v s="$s" -v e="$e" 'BEGIN { t = e - s; print (t < a) ? t : a }')
  rm -f "$work/plain.bin"
done
awk -v o="$best_ours" -v r="$best_openssl" 'BEGIN {
  printf "ours (open+decipher+verify): %.3f s\nopenssl enc -d + dgst -sha1: %.3f s\nspeed ratio ours/openssl: %.2f (target >= 0.80)\n", o, r, r / o
  exit (r / o >= 0.8) ? 0 : 1 }'
