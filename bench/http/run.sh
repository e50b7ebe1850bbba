#!/usr/bin/env bash
# Load benchmark of the control API, never run by CTest:
#   - GET /ping with keep-alive under wrk against the release build, at 50 connections (wrk -t2
#     -c50) and at 1 connection (wrk -t1 -c1), in alternating rounds of the service, nginx with
#     its access log written to a file (the fair peer: the service too writes a log line per
#     request) and nginx without one, every server answering an empty 200 on its own loopback
#     port to the same request; per round the requests per second, the p99 latency, the CPU
#     time per request of each server's processes (utime + stime from /proc/<pid>/stat before
#     and after the run) and the service's ratio to each nginx; then the median and the spread
#     (min..max) over the rounds;
#   - resident memory of the idle service;
#   - time from process start to the port accepting connections;
#   - 500 concurrent POST /wakeup with "/ping" latency meanwhile;
#   - 10,000 failing GET /configuration requests (each logs an error with its stack) from 200
#     connections, with "/ping" latency measured on one connection meanwhile, and the resident
#     memory after them.
# Everything stays on 127.0.0.1. Installs wrk and nginx through scripts/setup when missing.
# Usage: bench/http/run.sh [seconds per wrk run, default 5] [rounds, default 7]
#   (the rounds take 2 x 3 x rounds x seconds, 3.5 minutes with the defaults)
# VPNOMBRIX_BENCH_SERVICE=<path> measures that binary instead of building the release preset
# (to compare with an earlier build). The service's standard error, where it copies every log
# line, goes to a file (two file writes per request against nginx's one);
# VPNOMBRIX_BENCH_CONSOLE=/dev/null sends it there instead, as for the service with no console. bench/http/syscalls.sh counts the system calls per
# request of both servers.
set -euo pipefail
cd "$(dirname "$0")/../.."
duration="${1:-5}"
rounds="${2:-7}"
port=14245
nginx_log_port=14299
nginx_plain_port=14298

scripts/setup bench

. bench/http/common.sh
bench_binary
bench_prepare "$port" "$nginx_log_port" "$nginx_plain_port"
bench_start_service  # start-up to listening, then the self-test's end
# Idle memory, once the self-test is over.
idle_rss_kb=$(awk '/^VmRSS/ { print $2 }' "/proc/$service_pid/status")
# One nginx worker serves both peers: with its access log on one port, without one on the other.
bench_start_nginx "$nginx_log_port:log" "$nginx_plain_port:nolog"
nginx_pids=("$nginx_pid" $(pgrep -P "$nginx_pid" || true))

# CPU time (user + system) of processes, in clock ticks.
cpu_ticks() {
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)
rps() { awk '/^Requests\/sec/ { print $2 }' <<<"$1"; }
total() { awk '/requests in/ { print $1 }' <<<"$1"; }
p99() { awk '$1 == "99%" { print $2 }' <<<"$1"; }
errors() { awk '/Non-2xx|Socket errors/ { print }' <<<"$1"; }
# p99 in milliseconds from wrk's "812.00us", "1.23ms" or "1.01s".
p99_ms() {
  awk -v t="$(p99 "$1")" 'BEGIN {
    v = t + 0
    if (t ~ /us$/) v /= 1000; else if (t ~ /ms$/) v = v; else if (t ~ /s$/) v *= 1000
    printf "%.2f", v
  }'
}

auth="Authorization: Bearer $key"
servers=(service nginx_log nginx_plain)
declare -A url=([service]="http://127.0.0.1:$port/ping" [nginx_log]="http://127.0.0.1:$nginx_log_port/ping"
  [nginx_plain]="http://127.0.0.1:$nginx_plain_port/ping")
declare -A label=([service]="vpnombrix-service" [nginx_log]="nginx, access log" [nginx_plain]="nginx, no log")

# measure <server> <wrk threads> <connections> <seconds> <result file>: one wrk run, the same
# request to every server; appends "req/s p99-ms cpu-us-per-request" to the result file.
measure() {
  local server="$1" threads="$2" connections="$3" seconds="$4" file="$5" pids out before ticks
  if [ "$server" = service ]; then pids=("$service_pid"); else pids=("${nginx_pids[@]}"); fi
  before=$(cpu_ticks "${pids[@]}")
  out="$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H "$auth" "${url[$server]}")"
  ticks=$(($(cpu_ticks "${pids[@]}") - before))
  if [ -n "$(errors "$out")" ]; then echo "  $server: $(errors "$out")" >&2; fi
  awk -v r="$(rps "$out")" -v p="$(p99_ms "$out")" -v t="$ticks" -v n="$(total "$out")" \
    -v hz="$hz" 'BEGIN { printf "%s %s %.2f\n", r, p, t / hz * 1e6 / n }' >>"$file"
}

# Prints the median and the spread of a column of numbers.
stats() {
  sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f [%.2f..%.2f]", m, v[1], v[NR]
  }'
}

# rounds_of <name> <wrk threads> <connections>: the alternating rounds and their summary.
rounds_of() {
  local name="$1" threads="$2" connections="$3" dir="$root/results/$1" server round
  mkdir -p "$dir"
  # Warm-up, not counted: every server has served this load once.
  for server in "${servers[@]}"; do measure "$server" "$threads" "$connections" 1 "$dir/warm"; done
  for ((round = 1; round <= rounds; round++)); do
    for server in "${servers[@]}"; do
      measure "$server" "$threads" "$connections" "$duration" "$dir/$server"
    done
  done
  paste -d' ' "$dir/service" "$dir/nginx_log" "$dir/nginx_plain" >"$dir/rounds"
  echo "GET /ping, keep-alive, $connections connection(s) (wrk -t$threads -c$connections)," \
    "$rounds rounds of ${duration}s per server, alternating"
  printf '  %-5s %28s %28s %28s %9s %9s\n' round "service req/s p99ms CPUus" \
    "nginx+log req/s p99ms CPUus" "nginx req/s p99ms CPUus" "svc/log" "svc/plain"
  awk '{
    printf "  %-5d %12.0f %6.2f %7.2f %13.0f %6.2f %7.2f %13.0f %6.2f %7.2f %9.2f %9.2f\n",
      NR, $1, $2, $3, $4, $5, $6, $7, $8, $9, $1 / $4, $1 / $7
  }' "$dir/rounds"
  echo "  median [min..max] over the rounds:"
  for server in "${servers[@]}"; do
    printf '    %-18s %s req/s, p99 %s ms, CPU %s us/request\n' "${label[$server]}" \
      "$(awk '{ print $1 }' "$dir/$server" | stats)" "$(awk '{ print $2 }' "$dir/$server" | stats)" \
      "$(awk '{ print $3 }' "$dir/$server" | stats)"
  done
  printf '    %-18s %s\n' "ratio to nginx+log" "$(awk '{ print $1 / $4 }' "$dir/rounds" | stats)"
  printf '    %-18s %s\n' "ratio to nginx" "$(awk '{ print $1 / $7 }' "$dir/rounds" | stats)"
  printf '    %-18s %s\n' "CPU/req to +log" "$(awk '{ print $3 / $6 }' "$dir/rounds" | stats)"
}

rounds_of c50 2 50
echo "  goals at 50 connections: ratio to nginx with its log >= 0.80 at the median and no round" \
  "below 0.60; CPU per request <= 1.5x nginx with its log; p99 < 5 ms"
rounds_of c1 1 1
echo "  goal at 1 connection: ratio to nginx with its log >= 0.80 at the median"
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
