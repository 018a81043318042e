#!/usr/bin/env bash
# Tests of tools/check_docs.sh on small documents: which blocks run, where,
# with what, and how a failure is reported.
set -euo pipefail

checker="$(cd "$(dirname "$0")" && pwd)/check_docs.sh"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/check-docs-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
build="$scratch/build"
mkdir -p "$build/tools"
echo "built" >"$build/tools/marker"

failures=0
# expect NAME EXIT_CODE PATTERN... < document: runs the checker on the
# document; every PATTERN (grep -E) must occur in its output, and a PATTERN
# starting with "!" must not.
expect() {
  local name=$1 want=$2; shift 2
  local out="$scratch/$name.out" got=0 pattern
  cat >"$scratch/$name.md"
  (cd "$scratch" && ORU_TEMP_DIR=/nonexistent "$checker" --build "$build" "$name.md") >"$out" 2>&1 || got=$?
  local ok=1
  [ "$got" -eq "$want" ] || { ok=0; echo "$name: exit code $got, expected $want"; }
  for pattern in "$@"; do
    if [[ "$pattern" == !* ]]; then
      ! grep -Eq -- "${pattern#!}" "$out" || { ok=0; echo "$name: output has \"${pattern#!}\""; }
    else
      grep -Eq -- "$pattern" "$out" || { ok=0; echo "$name: output lacks \"$pattern\""; }
    fi
  done
  if [ "$ok" -eq 1 ]; then
    echo "ok    $name"
  else
    failures=$((failures + 1))
    sed 's/^/      | /' "$out"
  fi
}

# Line numbers in the patterns are those of the documents below.
expect failing_command_named 1 'ok +failing_command_named.md:3' \
  'FAIL +failing_command_named.md:8: the block failed \(exit code 3\)' \
  'at failing_command_named.md:11: \(exit 3\)' '\| before' '!after' '1 of 2 runnable blocks passed' <<'MD'
# Title

```sh runnable
echo one
```

Text.
```sh runnable
echo before
# a comment
(exit 3)
echo after
```
MD

expect only_marked_blocks_run 0 '1 of 1 runnable blocks passed' <<'MD'
```
exit 1
```
```sh
exit 1
```
~~~sh runnable
cat <<'TEXT' >/dev/null
```
TEXT
~~~
MD

expect continued_blocks_share_a_folder 1 'ok +continued_blocks_share_a_folder.md:1' \
  'ok +continued_blocks_share_a_folder.md:5' 'FAIL +continued_blocks_share_a_folder.md:9' <<'MD'
```sh runnable
echo step > step.txt
```

```sh runnable continued
grep -q step step.txt
```

```sh runnable
test -e step.txt
```
MD

expect folder_looks_like_the_repository 0 '1 of 1' <<'MD'
```sh runnable
grep -q built build/tools/marker
test -x tools/check_docs.sh
echo new > build/written
test ! -e "$(readlink -f build/tools)/../written"
test -z "${ORU_TEMP_DIR:-}"
```
MD

expect background_processes_end_with_their_block 0 '2 of 2' <<'MD'
```sh runnable
sleep 300 &
echo $! > sleeper.pid
```

```sh runnable continued
for _ in $(seq 100); do kill -0 "$(cat sleeper.pid)" 2>/dev/null || exit 0; sleep 0.1; done
exit 1
```
MD

expect no_runnable_block_is_an_error 2 'has no runnable block' <<'MD'
```sh
echo nothing marked
```
MD

expect unclosed_block_is_an_error 2 'unclosed_block_is_an_error.md:2: code block never closed' <<'MD'
Text
```sh runnable
echo open
MD

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
