#!/usr/bin/env bash
# Runs the commands of the documentation as a reader would type them.
#
#   tools/check_docs.sh [--build DIR] [--list] [--keep] FILE.md...
#
# A fenced code block whose info string is "sh runnable" is a runnable
# block; other blocks are only read. Each runnable block runs with bash
# (errexit, nounset, pipefail) in a fresh temporary folder that looks like
# the repository's root: its entries are links to the repository's, and
# build/ is a folder of links to the build folder's entries. So a command
# finds build/src/app/oru and resources/product.xml where the README says,
# and what it writes stays in the temporary folder. A block marked
# "sh runnable continued" is the next step of a walk-through: it runs in the
# folder of the block before it. Blocks get no ORU_* variables from the
# caller, at most 60 seconds, and their background processes are ended with
# them.
#
# A failing block is reported with its file and line, the line of the
# command that failed and the block's output. Exit code: 0 when every block
# passed, 1 when one failed, 2 for a bad command line or a document that
# cannot be read.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build="$repo/build"
list=0
keep=0
files=()
usage() { echo "usage: tools/check_docs.sh [--build DIR] [--list] [--keep] FILE.md..." >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || usage; build=$2; shift ;;
    --build=*) build=${1#--build=} ;;
    --list) list=1 ;;
    --keep) keep=1 ;;
    -h|--help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0 ;;
    -*) echo "check_docs: unknown option $1" >&2; usage ;;
    *) files+=("$1") ;;
  esac
  shift
done
[ ${#files[@]} -gt 0 ] || usage
build=$(cd "$build" 2>/dev/null && pwd) || { echo "check_docs: no build folder $build (run ./run build)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/oru-check-docs.XXXXXX")
folders=()
cleanup() {
  [ "$keep" -eq 1 ] && { echo "check_docs: kept $work ${folders[*]}"; return; }
  rm -rf "$work" "${folders[@]}"
}
trap cleanup EXIT

# Writes each runnable block of FILE to $work/<n>.sh and one line
# "<n> <fence line> <fresh|continued> <file>" per block to $work/index.
extract() {
  local file=$1
  awk -v out="$work" -v file="$file" -v first="$(($(cat "$work/count" 2>/dev/null || echo 0) + 1))" '
    BEGIN { n = first - 1; open_fence = "" }
    function fence_of(line,   t) {
      t = line; sub(/^ */, "", t)
      if (t ~ /^```/) { match(t, /^`+/); return substr(t, 1, RLENGTH) }
      if (t ~ /^~~~/) { match(t, /^~+/); return substr(t, 1, RLENGTH) }
      return ""
    }
    {
      if (open_fence == "") {
        f = fence_of($0)
        if (f == "") next
        open_fence = f; open_line = FNR
        info = $0; sub(/^ *[`~]+/, "", info); gsub(/^[ \t]+|[ \t]+$/, "", info)
        runnable = (info == "sh runnable" || info == "sh runnable continued")
        if (runnable) {
          n++; path = out "/" n ".sh"; printf "" > path
          printf "%d %d %s %s\n", n, FNR, (info ~ /continued$/ ? "continued" : "fresh"), file >> (out "/index")
        }
        next
      }
      t = $0; sub(/^ */, "", t); sub(/[ \t]+$/, "", t)
      c = substr(open_fence, 1, 1)
      if (index(t, open_fence) == 1 && t ~ ("^" c "+$")) {
        if (runnable) close(path)
        open_fence = ""
        next
      }
      if (runnable) print $0 >> path
    }
    END {
      if (open_fence != "") { printf "%s:%d: code block never closed\n", file, open_line > "/dev/stderr"; exit 3 }
      print n > (out "/count")
    }' "$file"
}

: >"$work/index"
for file in "${files[@]}"; do
  [ -r "$file" ] || { echo "check_docs: cannot read $file" >&2; exit 2; }
  before=$(wc -l <"$work/index")
  extract "$file" || exit 2
  if [ "$(wc -l <"$work/index")" -eq "$before" ]; then
    echo "check_docs: $file has no runnable block (\`\`\`sh runnable)" >&2
    exit 2
  fi
done

if [ "$list" -eq 1 ]; then
  while read -r n line kind file; do
    printf '%s:%s%s: %s\n' "$file" "$line" "$([ "$kind" = continued ] && echo ' (continued)')" \
      "$(grep -m 1 -v '^[[:space:]]*\(#.*\)\{0,1\}$' "$work/$n.sh" || true)"
  done <"$work/index"
  exit 0
fi

# A folder that looks like the repository's root, with build/ from $build.
new_folder() {
  local dir entry
  dir=$(mktemp -d "${TMPDIR:-/tmp}/oru-docs-block.XXXXXX")
  folders+=("$dir")
  for entry in "$repo"/* "$repo"/.ci; do
    case "$(basename "$entry")" in build|build-*) continue ;; esac
    ln -s "$entry" "$dir/"
  done
  mkdir "$dir/build"
  for entry in "$build"/*; do ln -s "$entry" "$dir/build/"; done
  echo "$dir"
}

# The wrapper traces with the block's own line numbers to fd 9, and runs
# the block in a process group of its own so that whatever it leaves
# running can be ended.
# shellcheck disable=SC2016
wrapper='echo $$ >"$3"; exec 9>"$1"; BASH_XTRACEFD=9; PS4="+\${LINENO}: "; set -euo pipefail -x; . "$2"'
mapfile -t inherited < <(compgen -e | grep '^ORU_' || true)

passed=0
failed=0
dir=""
while read -r n line kind file; do
  if [ "$kind" = fresh ] || [ -z "$dir" ]; then dir=$(new_folder); fi
  out="$work/$n.out" trace="$work/$n.trace" group="$work/$n.pgid"
  start=$(date +%s%3N)
  status=0
  (
    cd "$dir"
    for v in "${inherited[@]}"; do unset "$v"; done
    exec timeout -k 5 60 setsid --wait bash -c "$wrapper" check-docs "$trace" "$work/$n.sh" "$group"
  ) </dev/null >"$out" 2>&1 || status=$?
  if [ -s "$group" ]; then kill -TERM -- "-$(cat "$group")" 2>/dev/null || true; fi
  ms=$(($(date +%s%3N) - start))
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    printf 'ok    %s:%s (%d.%d s)\n' "$file" "$line" $((ms / 1000)) $((ms % 1000 / 100))
    continue
  fi
  failed=$((failed + 1))
  at=$(grep -o '^+*[0-9]*:' "$trace" 2>/dev/null | tail -n 1 | tr -d '+:' || true)
  [ "$status" -eq 124 ] && reason="timed out after 60 s" || reason="exit code $status"
  echo "FAIL  $file:$line: the block failed ($reason)"
  if [ -n "$at" ] && [ "$at" -gt 0 ]; then
    command_line=$((line + at))
    echo "      at $file:$command_line: $(sed -n "${command_line}p" "$file")"
  fi
  echo "      its output:"
  tail -n 30 "$out" | sed 's/^/      | /'
done <"$work/index"

echo "check_docs: $passed of $((passed + failed)) runnable blocks passed"
[ "$failed" -eq 0 ]
