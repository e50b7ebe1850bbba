#!/usr/bin/env bash
# Load benchmark of the control API, never run by CTest:
#   - GET /ping with keep-alive under wrk (2 threads, 50 connections) against the release build,
#     and in the same run nginx answering an empty 200 on another loopback port, with the ratio
#     and the CPU time each server spent per request;
#   - resident memory of the idle service;
#   - time from process start to the port accepting connections;
#   - 500 concurrent POST /wakeup with "/ping" latency meanwhile;
#   - 10,000 failing GET /configuration requests (each logs an error with its stack) from 200
#     connections, with "/ping" latency measured on one connection meanwhile, and the resident
#     memory after them.
# Everything stays on 127.0.0.1. Installs wrk and nginx through scripts/setup when missing.
# Usage: bench/http/run.sh [seconds per wrk run, default 10]
# VPNOMBRIX_BENCH_SERVICE=<path> measures that binary instead of building the release preset
# (to compare with an earlier build).
set -euo pipefail
cd "$(dirname "$0")/../.."
duration="${1:-10}"
port=14245
nginx_port=14299

scripts/setup bench

binary="${VPNOMBRIX_BENCH_SERVICE:-}"
if [ -z "$binary" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target vpnombrix-service -j "$(nproc)" >/dev/null
  binary=build/release/src/service/vpnombrix-service
fi

root="$(mktemp -d)"
service_pid=""
nginx_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "bench: port $port is already in use" >&2
  exit 1
fi

mkdir -p "$root/bin" "$root/machine" "$root/programdata/VPNOmbrix" "$root/tmp" "$root/nginx/logs"
cp "$binary" "$root/bin/vpnombrix-service"
cp deploy/development.json "$root/bin/deployment.json"

# Start-up to listening.
start_ns=$(date +%s%N)
VPNOMBRIX_MACHINE_DIR="$root/machine" ProgramData="$root/programdata" TMPDIR="$root/tmp" \
  "$root/bin/vpnombrix-service" -dev 2>"$root/service.err" &
service_pid=$!
until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "bench: the service ended" >&2
    cat "$root/service.err" >&2
    exit 1
  fi
  sleep 0.001
done
listen_ns=$(date +%s%N)
startup_ms=$(awk -v a="$start_ns" -v b="$listen_ns" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')

# Idle memory, once the self-test is over.
sleep 2
idle_rss_kb=$(awk '/^VmRSS/ { print $2 }' "/proc/$service_pid/status")
key="$(cat "$root/dev/auth")"

cat >"$root/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $root/nginx/nginx.pid;
error_log $root/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $root/nginx/body;
  proxy_temp_path $root/nginx/proxy;
  fastcgi_temp_path $root/nginx/fastcgi;
  uwsgi_temp_path $root/nginx/uwsgi;
  scgi_temp_path $root/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200; }
  }
}
CONF
nginx -p "$root/nginx" -c "$root/nginx/nginx.conf" &
nginx_pid=$!
until (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null; do sleep 0.01; done

run_wrk() {
  wrk -t2 -c50 -d"${duration}s" --latency "$@"
}
# CPU time (user + system) of processes, in clock ticks.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}
nginx_pids=("$nginx_pid" $(pgrep -P "$nginx_pid" || true))

before=$(cpu_ticks "$service_pid")
service_out="$(run_wrk -H "Authorization: Bearer $key" "http://127.0.0.1:$port/ping")"
service_ticks=$(($(cpu_ticks "$service_pid") - before))
before=$(cpu_ticks "${nginx_pids[@]}")
nginx_out="$(run_wrk "http://127.0.0.1:$nginx_port/")"
nginx_ticks=$(($(cpu_ticks "${nginx_pids[@]}") - before))

rps() { awk '/^Requests\/sec/ { print $2 }' <<<"$1"; }
total() { awk '/requests in/ { print $1 }' <<<"$1"; }
p99() { awk '$1 == "99%" { print $2 }' <<<"$1"; }
errors() { awk '/Non-2xx|Socket errors/ { print }' <<<"$1"; }
hz=$(getconf CLK_TCK)
per_request_us() { awk -v t="$1" -v n="$2" -v hz="$hz" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }'; }

service_rps=$(rps "$service_out")
nginx_rps=$(rps "$nginx_out")
ratio=$(awk -v a="$service_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')

echo "GET /ping, wrk 2 threads, 50 connections, keep-alive, ${duration}s each"
printf '  vpnombrix-service : %10s req/s   p99 %-8s CPU %s us/request\n' "$service_rps" \
  "$(p99 "$service_out")" "$(per_request_us "$service_ticks" "$(total "$service_out")")"
printf '  nginx (1 worker)  : %10s req/s   p99 %-8s CPU %s us/request\n' "$nginx_rps" \
  "$(p99 "$nginx_out")" "$(per_request_us "$nginx_ticks" "$(total "$nginx_out")")"
printf '  ratio service/nginx: %s (goal >= 0.50; p99 goal < 5 ms)\n' "$ratio"
[ -n "$(errors "$service_out")" ] && echo "  service errors: $(errors "$service_out")"
echo "Idle resident memory: $((idle_rss_kb / 1024)).$(((idle_rss_kb % 1024) * 10 / 1024)) MB (${idle_rss_kb} kB; goal < 10 MB)"
echo "Start-up to listening: ${startup_ms} ms (goal < 200 ms)"

# Slow requests: wake-ups held about 250 ms each, far more than there are request workers.
python3 bench/http/wakeup_load.py "$port" "$key" 500

# Error load: every request fails to read its file and logs the error with its stack.
wrk -t1 -c1 -d600s --latency -H "Authorization: Bearer $key" "http://127.0.0.1:$port/ping" \
  >"$root/ping_during_errors.txt" &
ping_pid=$!
load_start=$(date +%s%N)
ab -q -n 10000 -c 200 -H "Authorization: Bearer $key" \
  "http://127.0.0.1:$port/configuration?path=$root/missing.json" >"$root/ab.txt"
load_ms=$(( ($(date +%s%N) - load_start) / 1000000 ))
kill -INT "$ping_pid"
wait "$ping_pid" || true
after_rss_kb=$(awk '/^VmRSS/ { print $2 }' "/proc/$service_pid/status")
echo "10,000 failing GET /configuration from 200 connections: ${load_ms} ms," \
  "$(awk '/^Failed requests/ { print $3 }' "$root/ab.txt") failed at the HTTP level"
echo "  /ping on one connection meanwhile: p99 $(p99 "$(cat "$root/ping_during_errors.txt")")" \
  "(goal < 5 ms), $(total "$(cat "$root/ping_during_errors.txt")") answered"
echo "  resident memory after: $((after_rss_kb / 1024)) MB (idle before: $((idle_rss_kb / 1024)) MB)"
