#!/usr/bin/env bash
# Load benchmark of the control API, never run by CTest:
#   - GET /ping with keep-alive under wrk (2 threads, 64 connections) against the release build,
#     and in the same run nginx answering an empty 200 on another loopback port, with the ratio;
#   - resident memory of the idle service;
#   - time from process start to the port accepting connections.
# Everything stays on 127.0.0.1. Installs wrk and nginx with apt-get when they are missing.
# Usage: bench/http/run.sh [seconds per wrk run, default 10]
set -euo pipefail
cd "$(dirname "$0")/../.."
duration="${1:-10}"
port=14245
nginx_port=14299

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
if ((${#need[@]})); then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

cmake --preset release >/dev/null
cmake --build --preset release --target vpnombrix-service -j "$(nproc)" >/dev/null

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
cp build/release/src/service/vpnombrix-service "$root/bin/"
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
  wrk -t2 -c64 -d"${duration}s" --latency "$@"
}
service_out="$(run_wrk -H "Authorization: Bearer $key" "http://127.0.0.1:$port/ping")"
nginx_out="$(run_wrk "http://127.0.0.1:$nginx_port/")"

rps() { awk '/^Requests\/sec/ { print $2 }' <<<"$1"; }
p99() { awk '$1 == "99%" { print $2 }' <<<"$1"; }
errors() { awk '/Non-2xx|Socket errors/ { print }' <<<"$1"; }

service_rps=$(rps "$service_out")
nginx_rps=$(rps "$nginx_out")
ratio=$(awk -v a="$service_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')

echo "GET /ping, wrk 2 threads, 64 connections, keep-alive, ${duration}s each"
printf '  vpnombrix-service : %10s req/s   p99 %s\n' "$service_rps" "$(p99 "$service_out")"
printf '  nginx (1 worker)  : %10s req/s   p99 %s\n' "$nginx_rps" "$(p99 "$nginx_out")"
printf '  ratio service/nginx: %s (goal >= 0.50; p99 goal < 5 ms)\n' "$ratio"
[ -n "$(errors "$service_out")" ] && echo "  service errors: $(errors "$service_out")"
echo "Idle resident memory: $((idle_rss_kb / 1024)).$(((idle_rss_kb % 1024) * 10 / 1024)) MB (${idle_rss_kb} kB; goal < 10 MB)"
echo "Start-up to listening: ${startup_ms} ms (goal < 200 ms)"
