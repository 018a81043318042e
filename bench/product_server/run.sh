#!/usr/bin/env bash
# Load benchmark of the product server: keep-alive clients replaying the
# installer's requests against one server on loopback, on a fresh SQLite
# store per run. Run by hand; never part of the test suite.
#
#   bench/product_server/run.sh [SECONDS] [CLIENTS...]     defaults: 10  8 200 1000 5000
#
# Environment: SERVER (an oru-product-server binary, default
# build/tools/product_server/oru-product-server), BENCH_DIR (work folder,
# default a new one under /tmp), PORT (default 18431), GRACE (seconds the
# generator waits for answers still due after the end, default 60), MIX
# (default token,runtime,collect,track).
set -euo pipefail

SECONDS_PER_RUN=${1:-10}
shift || true
CLIENTS=("$@")
[ ${#CLIENTS[@]} -gt 0 ] || CLIENTS=(8 200 1000 5000)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SERVER=${SERVER:-$ROOT/build/tools/product_server/oru-product-server}
WORK=${BENCH_DIR:-$(mktemp -d /tmp/oru-load.XXXXXX)}
PORT=${PORT:-18431}
GRACE=${GRACE:-60}
MIX=${MIX:-token,runtime,collect,track}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
if ! command -v sqlite3 >/dev/null; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends sqlite3 >/dev/null
fi
[ -x "$SERVER" ] || { echo "no server at $SERVER (build oru-product-server or set SERVER)" >&2; exit 2; }

mkdir -p "$WORK"
c++ -O2 -std=c++20 -Wall -Wextra -Werror "$ROOT/bench/product_server/load_generator.cpp" -lz -o "$WORK/load_generator"
# Both ends hold one descriptor per client.
ulimit -n "$(ulimit -Hn)"

server_pid=
stop_server() {
  [ -n "$server_pid" ] || return 0
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}
trap stop_server EXIT

echo "server: $SERVER"
echo "| clients | answers/s | p50 / p99 ms | max ms | non-200 | resets | unanswered | last answer after end | events stored / answered | reports stored / answered | requests stored / answers |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for n in "${CLIENTS[@]}"; do
  store="$WORK/store-$n.db"
  rm -f "$store" "$store-wal" "$store-shm"
  "$SERVER" --demo --quiet --port "$PORT" --store "$store" >"$WORK/server-$n.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q "listening on" "$WORK/server-$n.log" && break
    sleep 0.1
  done
  line=$("$WORK/load_generator" --port "$PORT" --clients "$n" --seconds "$SECONDS_PER_RUN" --grace "$GRACE" --mix "$MIX")
  echo "$line" >>"$WORK/results.txt"
  stop_server
  get() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<" $line"; }
  events=$(sqlite3 "$store" "SELECT COUNT(*) FROM events")
  reports=$(sqlite3 "$store" "SELECT COUNT(*) FROM track_reports")
  requests=$(sqlite3 "$store" "SELECT COUNT(*) FROM requests")
  echo "| $n | $(get answers_per_s) | $(get p50_ms) / $(get p99_ms) | $(get max_ms) | $(get non_200) | $(get resets) |" \
       "$(get unanswered) | $(get last_answer_s) s | $events / $(get collect_200) | $reports / $(get track_200) |" \
       "$requests / $(get answers) |"
done
echo "raw figures: $WORK/results.txt"
