#!/usr/bin/env bash
# Runs a Windows program under Wine: CTest's cross-compiling emulator for the
# Windows build, and how ./run starts .exe files.
#
#   wine_run.sh <program.exe> [arguments...]   runs it; its exit code, stdout, stderr
#   wine_run.sh --start-server <build dir>     a wineserver that stays until --stop-server
#   wine_run.sh --stop-server <build dir>      ends it and every program of the prefix
#
# The Wine prefix is WINEPREFIX when set, else <build dir>/wineprefix, the build
# folder being the nearest one above the program that holds CMakeCache.txt.
# It is made once (Windows 10), under a lock, since ctest -j starts several
# programs at once. A program that prints nothing fails: without 32-bit Wine
# a 32-bit program exits 0 without a word, and a test run would pass. Any
# other failing exit code is reported in a line starting "wine_run.sh: ".
set -uo pipefail

die() {
  echo "wine_run.sh: $*" >&2
  exit 125
}

export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer, and a crash ends the program instead of
# opening the debugger's dialog.
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree,mshtml="

build_dir_of() {
  local dir
  dir=$(cd "$(dirname "$1")" 2>/dev/null && pwd) || return 1
  while [ "$dir" != / ]; do
    [ -f "$dir/CMakeCache.txt" ] && { echo "$dir"; return 0; }
    dir=$(dirname "$dir")
  done
  return 1
}

# Makes the prefix when it is not complete yet, and starts a wineserver for
# it when none runs: one that stays `persist` seconds after its last program
# (empty: until stopped), so that programs started one after another share
# it instead of paying for a cold start each. The system processes Wine
# starts with its first program are started here, without our output
# streams: they live as long as the server and would hold a caller's pipe
# open.
prepare() {
  local persist=$1 log
  command -v wine >/dev/null && command -v wineserver >/dev/null ||
    die "Wine is not installed (./run deps installs wine, wine64 and wine32:i386)"
  mkdir -p "$(dirname "$WINEPREFIX")" || die "cannot create the folder of $WINEPREFIX"
  exec 8>"$WINEPREFIX.lock"
  flock 8
  log="$WINEPREFIX.log"
  # (Wine's processes must not inherit the lock: the server would hold it.)
  if [ ! -f "$WINEPREFIX/.ready" ]; then
    rm -rf "$WINEPREFIX"
    { wineboot -i && wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f && wineserver -w; } \
      </dev/null >"$log" 2>&1 8>&- || { cat "$log" >&2; die "could not create the Wine prefix $WINEPREFIX"; }
    touch "$WINEPREFIX/.ready"
  fi
  if wineserver "-p$persist" </dev/null >/dev/null 2>&1 8>&-; then
    wine wineboot </dev/null >"$log" 2>&1 8>&- || { cat "$log" >&2; die "Wine does not start in $WINEPREFIX"; }
  fi
  exec 8>&-
}

case "${1:-}" in
  "")
    die "usage: wine_run.sh <program.exe> [arguments...] | --start-server <build dir> | --stop-server <build dir>"
    ;;
  --start-server | --stop-server)
    [ $# -eq 2 ] && [ -d "$2" ] || die "usage: wine_run.sh $1 <build dir>"
    export WINEPREFIX=${WINEPREFIX:-$(cd "$2" && pwd)/wineprefix}
    if [ "$1" = --start-server ]; then
      # (A server already running keeps its own timeout.)
      prepare ""
    else
      [ ! -d "$WINEPREFIX" ] || wineserver -k </dev/null >/dev/null 2>&1 || true
    fi
    exit 0
    ;;
esac

program=$1
shift
[ -f "$program" ] || die "no such program: $program"
if [ -z "${WINEPREFIX:-}" ]; then
  build_dir=$(build_dir_of "$program") ||
    die "$program lies in no build folder (no CMakeCache.txt above it); set WINEPREFIX"
  export WINEPREFIX=$build_dir/wineprefix
fi
prepare 30

out=$(mktemp) && err=$(mktemp) || die "cannot create temporary files"
trap 'rm -f "$out" "$err"' EXIT
# The program writes to files that are followed onto our streams until it
# ends. Handed our streams directly, anything it starts (a Wine service
# started on demand, a child it leaves running) would inherit them and hold
# the caller's pipe open after the program's end: CTest waits for that pipe
# until its timeout.
# In the background so that a timeout's TERM reaches the program too (a Wine
# process outlives this script otherwise); its standard input stays ours.
exec 3<&0
wine "$program" "$@" <&3 3<&- >"$out" 2>"$err" &
pid=$!
tail -q -s 0.1 --pid="$pid" -f "$out" &
out_tail=$!
tail -q -s 0.1 --pid="$pid" -f "$err" >&2 &
err_tail=$!
trap 'kill -KILL "$pid" "$out_tail" "$err_tail" 2>/dev/null; exit 143' TERM INT HUP
wait "$pid"
rc=$?
# The followers print what is left and end with the program.
wait "$out_tail" "$err_tail"
if [ ! -s "$out" ] && [ ! -s "$err" ]; then
  echo "wine_run.sh: $program printed nothing (exit code $rc): under Wine that means it did not run" \
    "(is wine32:i386 installed?); counted as a failure" >&2
  [ "$rc" -ne 0 ] || rc=1
elif [ "$rc" -ne 0 ]; then
  # Said aloud: a test that printed its summary and then crashed still fails.
  echo "wine_run.sh: $program exited with code $rc" >&2
fi
exit "$rc"
