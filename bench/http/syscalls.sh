#!/usr/bin/env bash
# System calls per GET /ping of the release build, counted by strace on every thread of the
# service, at 1 keep-alive connection and with "Connection: close" (a new connection per
# request), and the same for nginx answering an empty 200 with its access log to a file. Never
# run by CTest; loopback only. strace slows the servers down, so only the counts per request
# mean anything here, not the rates.
# Usage: bench/http/syscalls.sh [requests per case, default 2000]
# VPNOMBRIX_BENCH_SERVICE=<path> counts that binary instead of building the release preset.
set -euo pipefail
cd "$(dirname "$0")/../.."
requests="${1:-2000}"
port=14245
nginx_port=14299

command -v strace >/dev/null || { echo "bench: strace is missing" >&2; exit 1; }
scripts/setup bench

. bench/http/common.sh
bench_binary
bench_prepare "$port" "$nginx_port"
bench_start_service
bench_start_nginx "$nginx_port:log"
sleep 0.2
nginx_worker="$(pgrep -P "$nginx_pid" | head -n1)"

# count <pid> <label> <ab arguments...>: strace -c on every thread of pid while ab sends the
# requests; prints the calls per request, in total and by name (those at 0.05 or more).
count() {
  local pid="$1" label="$2"
  shift 2
  strace -f -c -q -o "$root/strace.txt" -p "$pid" &
  local strace_pid=$!
  sleep 0.5  # attached
  ab -q -n "$requests" -c 1 "$@" >"$root/ab.txt"
  sleep 0.2
  kill -INT "$strace_pid"
  wait "$strace_pid" || true
  local failed
  failed=$(awk '/^Failed requests/ { print $3 }' "$root/ab.txt")
  awk -v n="$requests" -v label="$label" -v failed="$failed" '
    $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {
      name = $NF; calls = $4
      total += calls
      if (calls / n >= 0.05) line = line sprintf(" %s %.2f", name, calls / n)
    }
    END { printf "  %-40s %5.2f per request:%s (failed: %s)\n", label, total / n, line, failed }
  ' "$root/strace.txt"
}

auth=(-H "Authorization: Bearer $key")
echo "System calls per GET /ping, $requests requests on 1 connection at a time (ab -c 1)"
count "$service_pid" "vpnombrix-service, keep-alive" -k "${auth[@]}" "http://127.0.0.1:$port/ping"
count "$nginx_worker" "nginx with access log, keep-alive" -k "http://127.0.0.1:$nginx_port/"
count "$service_pid" "vpnombrix-service, Connection: close" "${auth[@]}" \
  "http://127.0.0.1:$port/ping"
count "$nginx_worker" "nginx with access log, Connection: close" "http://127.0.0.1:$nginx_port/"
