#!/usr/bin/env bash
# Runs the Explorer command test host under Wine in a private prefix of the build.
#   run-under-wine.sh <wine> <folder of the Windows build> <golden folder> <prefix folder>
# The prefix is made once (its first start takes about half a minute) and kept for later runs.
# Works without a display and as root; every Wine step has a time limit.
set -uo pipefail
wine=$1 bin=$2 golden=$3 prefix=$4

export WINEPREFIX=$prefix WINEDEBUG=-all WINEARCH=win64
# No installer dialogs for the .NET and HTML engines, which the test does not need.
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
unset DISPLAY WAYLAND_DISPLAY
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || echo wineserver)

for f in VornExplorerCommand.dll command_host.exe vorn-stub-main.exe; do
  [ -f "$bin/$f" ] || { echo "missing $bin/$f (build the project first)"; exit 1; }
done

cleanup() { WINEPREFIX=$prefix timeout 30 "$wineserver" -k >/dev/null 2>&1 || true; }
trap cleanup EXIT

if [ ! -f "$prefix/system.reg" ]; then
  rm -rf "$prefix"
  mkdir -p "$prefix"
  start=$(date +%s)
  if ! timeout 300 "$wine" wineboot -i >"$prefix.boot.log" 2>&1; then
    echo "wineboot failed or timed out; its output:"; cat "$prefix.boot.log"; exit 1
  fi
  timeout 60 "$wineserver" -w
  echo "new Wine prefix made in $(($(date +%s) - start)) s"
fi

# Windows form of a Linux path: Wine's drive Z: is the root folder.
winpath() { local p; p=$(cd "$1" && pwd); echo "Z:${p//\//\\}"; }

timeout 120 "$wine" "$bin/command_host.exe" "$(winpath "$golden")"
rc=$?
[ $rc -eq 124 ] && echo "the test host timed out"
exit $rc
