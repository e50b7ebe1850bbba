# Shared by the HTTP benchmarks (sourced, from the top of the tree): the service binary to
# measure, a scratch root that is removed at exit, and the service and nginx started on
# 127.0.0.1. The service's port is $port.

# binary: VPNOMBRIX_BENCH_SERVICE, or the release build (built here).
bench_binary() {
  binary="${VPNOMBRIX_BENCH_SERVICE:-}"
  if [ -z "$binary" ]; then
    cmake --preset release >/dev/null
    cmake --build --preset release --target vpnombrix-service -j "$(nproc)" >/dev/null
    binary=build/release/src/service/vpnombrix-service
  fi
}

# bench_prepare <port>...: the scratch root with the service and its development settings,
# after making sure that no one listens on the ports yet; the servers are stopped and the root
# removed at exit.
bench_prepare() {
  root="$(mktemp -d)"
  service_pid=""
  nginx_pid=""
  trap bench_cleanup EXIT
  local p
  for p in "$@"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "bench: port $p is already in use" >&2
      exit 1
    fi
  done
  mkdir -p "$root/bin" "$root/machine" "$root/programdata/VPNOmbrix" "$root/tmp" \
    "$root/nginx/logs" "$root/results"
  cp "$binary" "$root/bin/vpnombrix-service"
  cp deploy/development.json "$root/bin/deployment.json"
}

bench_cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$root"
}

# Starts the service in development mode and waits until $port takes connections; then
# service_pid, startup_ms (from the start to listening) and, once its self-test is over, key.
# Its standard error (the console copy of every log line) goes to a file, or where
# VPNOMBRIX_BENCH_CONSOLE says (/dev/null: as for the service with no console, which then
# writes one log line per request to a file, as nginx with its access log does).
# bench_start_service [command...]: the command (valgrind, say) runs the service; the self-test
# is given bench_settle seconds (2 unless set).
bench_start_service() {
  local start_ns listen_ns
  start_ns=$(date +%s%N)
  VPNOMBRIX_MACHINE_DIR="$root/machine" ProgramData="$root/programdata" TMPDIR="$root/tmp" \
    "$@" "$root/bin/vpnombrix-service" -dev 2>"${VPNOMBRIX_BENCH_CONSOLE:-$root/service.err}" &
  service_pid=$!
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    if ! kill -0 "$service_pid" 2>/dev/null; then
      echo "bench: the service ended" >&2
      [ -f "$root/service.err" ] && cat "$root/service.err" >&2
      exit 1
    fi
    sleep 0.001
  done
  listen_ns=$(date +%s%N)
  startup_ms=$(awk -v a="$start_ns" -v b="$listen_ns" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')
  sleep "${bench_settle:-2}"  # the self-test
  key="$(cat "$root/dev/auth")"
}

# bench_start_nginx <port>:<log|nolog>...: one nginx worker with a server per argument, each
# answering an empty 200, with its access log written to a file (a write per request, as the
# service's log line) or without one; waits until every port takes connections (nginx_pid).
bench_start_nginx() {
  local servers="" spec
  for spec in "$@"; do
    local log="access_log off;"
    [ "${spec#*:}" = log ] && log="access_log $root/nginx/logs/access.log;"
    servers+="
  server {
    listen 127.0.0.1:${spec%%:*};
    $log
    location / { return 200; }
  }"
  done
  cat >"$root/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $root/nginx/nginx.pid;
error_log $root/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  client_body_temp_path $root/nginx/body;
  proxy_temp_path $root/nginx/proxy;
  fastcgi_temp_path $root/nginx/fastcgi;
  uwsgi_temp_path $root/nginx/uwsgi;
  scgi_temp_path $root/nginx/scgi;$servers
}
CONF
  nginx -p "$root/nginx" -c "$root/nginx/nginx.conf" &
  nginx_pid=$!
  for spec in "$@"; do
    until (exec 3<>"/dev/tcp/127.0.0.1/${spec%%:*}") 2>/dev/null; do sleep 0.01; done
  done
}
