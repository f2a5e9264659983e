#!/bin/sh
# The pefile oracle must skip (exit 77), not fail, on a machine with only part of mingw-w64.
# version_oracle_skip_test.sh <oracle_check.sh> <version_dump> <work folder>
set -eu
oracle=$1
dump=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
failed=0
# Each case: the mingw-w64 tools that are on the PATH.
for tools in "" \
  "i686-w64-mingw32-windres x86_64-w64-mingw32-gcc" \
  "i686-w64-mingw32-windres i686-w64-mingw32-gcc x86_64-w64-mingw32-gcc" \
  "x86_64-w64-mingw32-windres x86_64-w64-mingw32-gcc"; do
  bin="$work/bin"
  rm -rf "$bin"
  mkdir "$bin"
  for t in sh dirname rm mkdir mktemp diff cat chmod $tools; do
    if path=$(command -v "$t"); then ln -s "$path" "$bin/$t"; fi
  done
  rc=0
  PATH="$bin" "$bin/sh" "$oracle" "$dump" "$work/run" >"$work/out" 2>&1 || rc=$?
  if [ "$rc" -ne 77 ]; then
    echo "with only [$tools]: exit $rc, not skipped"
    cat "$work/out"
    failed=1
  fi
done
exit $failed
