#!/usr/bin/env bash
# Windows smoke suite: the 64-bit Windows programs under wine64, with Wine's own service
# manager, registry and tools standing in for Windows.
#   tests/windows/smoke.sh [build folder]     (default: build/windows-x64)
# Runs the programs of dist/windows-x64 (VPNOMBRIX_SMOKE_DIST to change) and the test programs
# of the build folder (ctest), in a throwaway Wine prefix and a private network namespace, so
# that port 14245 is ours alone and nothing can leave the machine:
#  1. the test programs of the Windows build, cross-built with GoogleTest, under Wine (ctest),
#     each program once with all its cases, their counts printed per program;
#  2. pivex "post_install" in a fresh install folder: exit 0, VPNOmbrixService registered with
#     the service manager (automatic start, the service executable without arguments), the
#     compatibility value in the user's registry, the data folder made, its log written;
#  3. the service as the service manager runs it ("sc start"): its key in
#     C:\ProgramData\VPNOmbrix\auth, GET /ping and /version answered with that key and refused
#     without it, its log written, and an orderly stop on "sc stop";
#  4. "vpnombrix-service.exe -dev" started from a console: the same answers with the key of its
#     development folder, and an orderly stop on Ctrl+C;
#  5. pivex "pre_uninstall": exit 0 and the service gone.
# Prints one line per check and a summary; exits non-zero when a check fails.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/windows-x64}" && pwd)"
dist="$(cd "${VPNOMBRIX_SMOKE_DIST:-$root/dist/windows-x64}" && pwd)"

# Into a network namespace of our own (as root, or as a user mapped to root), loopback up.
if [ -z "${VPNOMBRIX_SMOKE_NETNS:-}" ]; then
  export VPNOMBRIX_SMOKE_NETNS=1
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net -- "$0" "$build"
  fi
  exec unshare --map-root-user --net -- "$0" "$build"
fi
ip link set lo up

wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
for needed in "$wine" "$wineserver" "$dist/vpnombrix-service.exe" "$dist/pivex.exe"; do
  if [ ! -x "$needed" ]; then
    echo "smoke: $needed is missing (scripts/build-windows makes everything this suite needs)" >&2
    exit 1
  fi
done
work="$(mktemp -d)"
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
port=14245
service=VPNOmbrixService

failures=0
checks=0
pass() { checks=$((checks + 1)); echo "PASS $1"; }
fail() { checks=$((checks + 1)); failures=$((failures + 1)); echo "FAIL $1${2:+: $2}"; }
skip() { echo "SKIP $1: $2"; }
check() { # check <name> <command...>: passes when the command succeeds
  local name="$1"
  shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}

dev_pid=""
cleanup() {
  if [ -n "$dev_pid" ]; then kill "$dev_pid" 2>/dev/null || true; fi
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Windows tools of the prefix; their output without carriage returns.
w() { "$wine" "$@" 2>&1 | tr -d '\r'; return "${PIPESTATUS[0]}"; }
# A path inside the prefix's C: drive.
cdrive() { echo "$WINEPREFIX/drive_c/$1"; }
now_ms() { date +%s%3N; }

# Polls until the command succeeds or <seconds> pass.
wait_for() {
  local seconds="$1"
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    if ((SECONDS >= end)); then return 1; fi
    sleep 0.2
  done
}

# GET <path> with the key in file <key file>; prints the body, fails on any status but 200.
get() {
  local key_file="$1" path="$2"
  curl -sS --fail --max-time 5 -H "Authorization: Bearer $(cat "$key_file")" \
    "http://127.0.0.1:$port$path"
}
answers_ping() { [ -s "$1" ] && get "$1" /ping >/dev/null 2>&1; }
port_answers() {
  [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$port/ping")" != 000 ]
}
port_closed() { ! curl -s --max-time 1 "http://127.0.0.1:$port/ping" >/dev/null 2>&1; }
service_state() { w sc query "$service" | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
service_stopped() { [ "$(service_state)" = STOPPED ]; }

# The API checks shared by the service and the development run: /ping and /version answered
# with the key, a request without the key refused.
check_api() {
  local label="$1" key_file="$2"
  check "$label: key of 64 letters and digits" grep -qxE '[A-Za-z0-9]{64}' "$key_file"
  local body
  if body="$(get "$key_file" /ping)" && [ -z "$body" ]; then
    pass "$label: GET /ping"
  else
    fail "$label: GET /ping" "body '${body:-}'"
  fi
  if body="$(get "$key_file" /version)" && [ "$body" = "3.3.6" ]; then
    pass "$label: GET /version"
  else
    fail "$label: GET /version" "body '${body:-}'"
  fi
  local status
  status="$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port/version")"
  if [ "$status" = 401 ]; then
    pass "$label: request without the key refused"
  else
    fail "$label: request without the key refused" "status $status"
  fi
}

# The orderly shutdown, as the log shows it: after the last start, "Shutting down" and then
# "Service stopped".
stopped_in_order() {
  local log="$1"
  awk '/main: Service starting/ { down = 0; done = 0 }
       /main: Shutting down/ { down = 1 }
       /main: Service stopped/ { if (down) done = 1 }
       END { exit done ? 0 : 1 }' "$log"
}

echo "smoke: Wine prefix $WINEPREFIX"
started=$(now_ms)
# The first program makes the prefix (Wine runs wineboot for it). That Wine session ends before
# the checks, so that one service manager, started from the finished prefix, serves them all:
# two wineboots would start two, each with its own idea of the registered services.
"$wine" cmd /c exit </dev/null >/dev/null 2>&1
"$wineserver" -w
touch "$WINEPREFIX/.vpnombrix-ready"
# One wine server for the whole run, rather than one per program; it also keeps Wine's service
# manager alive between the programs of the suite. The session's own processes are started by
# a program without output: they keep the standard handles of the program that starts them.
"$wineserver" -p
"$wine" cmd /c exit </dev/null >/dev/null 2>&1
echo "smoke: prefix ready in $(($(now_ms) - started)) ms"

# --- 1. The test programs under Wine ---
# Each program runs all its cases in one Wine process; its cases as GoogleTest counted them.
cases_per_program() {
  awk '/^ *Start +[0-9]+: / { sub(":", "", $2); name[$2] = $3 }
       /^[0-9]+: \[==========\] [0-9]+ tests? from .* ran/ { sub(":", "", $1); ran[$1] = $3 }
       /^[0-9]+: \[  PASSED  \] [0-9]+ tests?\.$/ { sub(":", "", $1); ok[$1] = $5 }
       /^[0-9]+: \[  SKIPPED \] [0-9]+ tests?, / { sub(":", "", $1); skipped[$1] = $5 }
       END { for (n in name) printf "smoke:   %-28s %4s cases, %4s passed, %3s skipped\n",
               name[n], ran[n] ? ran[n] : "?", ok[n] + 0, skipped[n] + 0 }' "$1" | sort
}
if ctest --test-dir "$build" -V -j 2 >"$work/ctest.log" 2>&1; then
  cases_per_program "$work/ctest.log"
  pass "test programs under Wine ($(grep -oE '[0-9]+% tests passed.*' "$work/ctest.log" | tail -n1))"
else
  cat "$work/ctest.log"
  fail "test programs under Wine"
fi
# Each case skipped under Wine, with the reason it printed.
awk '/^[0-9]+: .*: Skipped$/ { getline; reason = $0; sub(/^[0-9]+: /, "", reason) }
     match($0, /^[0-9]+: \[  SKIPPED \] .* \([0-9]+ ms\)$/) {
       name = $0; sub(/^[0-9]+: \[  SKIPPED \] /, "", name); sub(/ \([0-9]+ ms\)$/, "", name)
       print "smoke:   skipped " name ": " reason; reason = "" }' "$work/ctest.log"

# --- 2. pivex post_install ---
install_dos='C:\Program Files\VPN Ombrix'
install="$(cdrive "Program Files/VPN Ombrix")"
mkdir -p "$install"
# A fresh installation: the installer places the service executable under its "-new" name.
cp "$dist/vpnombrix-service.exe" "$install/vpnombrix-service-new.exe"
cp "$dist/pivex.exe" "$install/pivex.exe"
cp "$root/deploy/development.json" "$install/deployment.json"
layers='HKCU\Software\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Layers'
# The key exists on a Windows machine where any program has a compatibility setting.
w reg add "$layers" /f >/dev/null

status=0
w "$install_dos\\pivex.exe" post_install >"$work/post_install.out" || status=$?
temp="$(cdrive "users/$(id -un)/Temp")"
if [ "$status" = 0 ]; then pass "post_install exits 0"; else fail "post_install exits 0" "status $status"; fi
check "post_install: its log written" grep -q "Post Install" "$temp/vpnombrix-post-install.log"
check "post_install: vpnombrix-service-new.exe put in place" \
  test -f "$install/vpnombrix-service.exe" -a ! -e "$install/vpnombrix-service-new.exe"
check "post_install: data folder C:\\ProgramData\\VPNOmbrix made" test -d "$(cdrive ProgramData/VPNOmbrix)"
registration="$(w reg query "HKLM\\System\\CurrentControlSet\\Services\\$service" || true)"
if grep -qF "ImagePath    REG_SZ    $install_dos\\vpnombrix-service.exe" <<<"$registration" &&
  grep -qE 'Start +REG_DWORD +0x2$' <<<"$registration"; then
  pass "post_install: $service registered (automatic start, no arguments)"
else
  fail "post_install: $service registered (automatic start, no arguments)" "$registration"
fi
compat="$(w reg query "$layers" /v "$install_dos\\VPN Ombrix.exe" || true)"
if grep -qE 'REG_SZ +RunAsInvoker$' <<<"$compat"; then
  pass "post_install: compatibility value RunAsInvoker"
else
  fail "post_install: compatibility value RunAsInvoker" "$compat"
fi

# --- 3. The service under the service manager ---
# post_install ends with "sc start"; stop it first so that this start is ours and timed.
w sc stop "$service" >/dev/null || true
wait_for 30 service_stopped || true
auth="$(cdrive ProgramData/VPNOmbrix/auth)"
log="$(cdrive ProgramData/VPNOmbrix/vpnombrix.log)"
started=$(now_ms)
if w sc start "$service" >"$work/sc_start.out"; then
  pass "sc start $service"
else
  fail "sc start $service" "$(cat "$work/sc_start.out")"
fi
if wait_for 60 port_answers; then
  echo "smoke: service listening $(($(now_ms) - started)) ms after sc start"
  check "service: state RUNNING" test "$(service_state)" = RUNNING
  # Its key and log in C:\ProgramData\VPNOmbrix; when they are elsewhere, say where, and go on
  # with what was found.
  for file in auth vpnombrix.log; do
    expected="$(cdrive ProgramData/VPNOmbrix/$file)"
    if [ -f "$expected" ]; then
      pass "service: $file in C:\\ProgramData\\VPNOmbrix"
    else
      found="$(find "$WINEPREFIX/drive_c" -path "*VPNOmbrix/$file" -newer "$install/pivex.exe" | head -n1)"
      fail "service: $file in C:\\ProgramData\\VPNOmbrix" "written to ${found:-no place found}"
      if [ -n "$found" ]; then
        case "$file" in auth) auth="$found" ;; *) log="$found" ;; esac
      fi
    fi
  done
  check_api "service" "$auth"
  check "service: log written (main: Service starting, version 3.3.6)" \
    grep -qE 'main: Service starting.*version="?3\.3\.6' "$log"
else
  fail "service: listening on 127.0.0.1:$port within 60 s"
fi
if w sc stop "$service" >"$work/sc_stop.out" && wait_for 30 service_stopped; then
  pass "sc stop $service: service stopped"
else
  fail "sc stop $service: service stopped" "state $(service_state)"
fi
check "service: port closed after the stop" wait_for 10 port_closed
check "service: orderly stop in its log" stopped_in_order "$log"

# --- 4. Development run from a console ---
dev_root="$(cdrive vpnombrix-dev)"
mkdir -p "$dev_root/bin"
cp "$dist/vpnombrix-service.exe" "$root/deploy/development.json" "$dev_root/bin/"
mv "$dev_root/bin/development.json" "$dev_root/bin/deployment.json"
started=$(now_ms)
"$wine" 'C:\vpnombrix-dev\bin\vpnombrix-service.exe' -dev >"$work/dev.out" 2>&1 &
dev_pid=$!
if wait_for 60 answers_ping "$dev_root/dev/auth"; then
  echo "smoke: -dev run answering $(($(now_ms) - started)) ms after its start"
  check_api "-dev" "$dev_root/dev/auth"
  check "-dev: log written in its development folder" grep -q 'main: Service starting' \
    "$dev_root/dev/log/vpnombrix.log"
  kill -INT "$dev_pid"
  # Wine turns SIGINT into the console's Ctrl+C event.
  if wait_for 20 bash -c "! kill -0 $dev_pid 2>/dev/null"; then
    dev_pid=""
    check "-dev: orderly stop on Ctrl+C" stopped_in_order "$dev_root/dev/log/vpnombrix.log"
  else
    fail "-dev: ends within 20 s of Ctrl+C"
  fi
else
  cat "$work/dev.out"
  fail "-dev: answers on 127.0.0.1:$port within 60 s"
fi

# --- 5. pivex pre_uninstall ---
status=0
w "$install_dos\\pivex.exe" pre_uninstall >"$work/pre_uninstall.out" || status=$?
if [ "$status" = 0 ]; then pass "pre_uninstall exits 0"; else fail "pre_uninstall exits 0" "status $status"; fi
check "pre_uninstall: its log written" test -s "$temp/vpnombrix-pre-uninstall.log"
if ! w reg query "HKLM\\System\\CurrentControlSet\\Services\\$service" >/dev/null &&
  ! w sc query "$service" >/dev/null; then
  pass "pre_uninstall: $service removed"
else
  fail "pre_uninstall: $service removed" "$(w sc query "$service")"
fi

skip "update installer signature" "accepting a signed installer needs a code-signing certificate under a root that Windows trusts, and Windows' own trust store; Wine has neither here. The signer comparison is covered through its seam by the platform tests (ExpectedSigner, SignatureWin)"

if ((failures)); then
  for f in "$temp"/vpnombrix-*.log "$log"; do
    if [ -f "$f" ]; then echo "--- $f"; tr -d '\r' <"$f" | tail -n 40; fi
  done
  echo "smoke: $failures of $checks checks failed"
  exit 1
fi
echo "smoke: all $checks checks passed"
