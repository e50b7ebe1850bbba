#!/usr/bin/env bash
# User-space instructions per GET /ping inside the service's connection code (reading, the
# access check, routing, the handler with its log line, the answer), counted by callgrind on the
# release build: steadier than times on a shared machine, where the kernel's share swings from
# run to run. Never run by CTest; loopback only. Under valgrind the service runs some fifty times
# slower, so only the count per request means anything, not the rate.
# Usage: bench/http/instructions.sh [seconds, default 10] [connections, default 10]
# VPNOMBRIX_BENCH_SERVICE=<path> counts that binary instead of building the release preset.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-10}"
connections="${2:-10}"
port=14245

scripts/setup bench

. bench/http/common.sh
bench_binary
bench_prepare "$port"
# Counting starts in the connection's code, so the start-up and the self-test (a few seconds
# under valgrind) are left out.
bench_settle=8 bench_start_service valgrind --tool=callgrind \
  --callgrind-out-file="$root/callgrind.out" --collect-atstart=no \
  --toggle-collect='vpnombrix::http::detail::Session::*'
requests=$(wrk -t1 -c"$connections" -d"${seconds}s" -H "Authorization: Bearer $key" \
  "http://127.0.0.1:$port/ping" | awk '/requests in/ { print $1 }')
kill "$service_pid"
wait "$service_pid" || true
service_pid=""
total=$(callgrind_annotate "$root/callgrind.out" 2>/dev/null |
  awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
echo "GET /ping, keep-alive, $connections connection(s), ${seconds}s under callgrind: $requests requests"
awk -v t="$total" -v n="$requests" \
  'BEGIN { printf "  user-space instructions in the connection code: %.0f per request\n", t / n }'
echo "  the heaviest functions (their own instructions, of all requests):"
callgrind_annotate "$root/callgrind.out" 2>/dev/null |
  awk '/file:function/ { on = 1; getline; next } on && NF { print "    " $0 }' | cut -c1-160 |
  head -25
