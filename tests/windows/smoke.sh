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
#     without it, its log written; then its Windows paths end to end, with fake programs (the
#     fake tool) where the service runs OpenVPN, Tor, netsh and PowerShell and the provider
#     stand-in as the provider: an OpenVPN run from /vpn/start to "connected" and /vpn/stop, the
#     kill switch's netsh commands through the prefix's own cmd.exe, the server list from the
#     provider over TLS, Tor to "connected" with its HTTP proxy; and an orderly stop on "sc stop";
#  4. "vpnombrix-service.exe -dev" started from a console: the same answers with the key of its
#     development folder, and an orderly stop on Ctrl+C;
#  5. pivex "pre_uninstall": exit 0 and the service gone.
# Prints one line per check and a summary; exits non-zero when a check fails.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/windows-x64}" && pwd)"
dist="$(cd "${VPNOMBRIX_SMOKE_DIST:-$root/dist/windows-x64}" && pwd)"
# The provider stand-in, a program of the native build (tests/windows/CMakeLists.txt says why).
stand_in="${VPNOMBRIX_SMOKE_STAND_IN:-$root/build/default/tests/windows/provider-stand-in}"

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
for needed in "$wine" "$wineserver" "$dist/vpnombrix-service.exe" "$dist/pivex.exe" \
  "$build/tests/fake-tool.exe"; do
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
stand_in_pid=""
events_pid=""
cleanup() {
  for pid in "$dev_pid" "$stand_in_pid" "$events_pid"; do
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  done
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

# <method> <path> [body]: the service's answer to a request with its key, as "<status> <body>".
request() {
  local method="$1" path="$2"
  local data=()
  if [ $# -gt 2 ]; then data=(--data-binary "$3"); fi
  rm -f "$work/answer"
  curl -sS --max-time 60 -X "$method" -H "Authorization: Bearer $(cat "$auth")" "${data[@]}" \
    -o "$work/answer" -w '%{http_code}' "http://127.0.0.1:$port$path" || true
  printf ' %s' "$(cat "$work/answer" 2>/dev/null)"
}

# The number of calls the fake tool recorded so far, and the calls from number <from> on, one a
# line: the name the program was started by, with --cwd its working folder in parentheses, then
# each argument in brackets.
calls_count() {
  if [ -f "$fake_dir/calls.jsonl" ]; then wc -l <"$fake_dir/calls.jsonl"; else echo 0; fi
}
calls_after() { [ "$(calls_count)" -gt "$1" ]; }
calls_since() {
  python3 - "$fake_dir/calls.jsonl" "$@" <<'CALLS'
import json, sys
path, start, with_cwd = sys.argv[1], int(sys.argv[2]), "--cwd" in sys.argv[3:]
try:
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
except FileNotFoundError:
    lines = []
for line in lines[start:]:
    call = json.loads(line)
    words = [call["name"]] + (["(" + call["cwd"] + ")"] if with_cwd else [])
    print(" ".join(words + ["[" + arg + "]" for arg in call["args"]]))
CALLS
}
# Whether the calls from <from> on are exactly <expected> (one a line); prints them when not.
calls_are() {
  local from="$1" expected="$2"
  shift 2
  local actual
  actual="$(calls_since "$from" "$@")"
  if [ "$actual" = "$expected" ]; then return 0; fi
  printf 'smoke:   calls recorded:\n%s\nsmoke:   calls expected:\n%s\n' "$actual" "$expected"
  return 1
}
# Whether a process of the prefix runs the program <name> (Wine's process list; Wine's tasklist
# prints nothing).
runs_in_prefix() { w winedbg --command "info proc" | grep -qF "'$1'"; }
gone_from_prefix() { ! runs_in_prefix "$1"; }
# Whether the JSON <text> passes the Python expression <test> on it (named j).
json_holds() {
  python3 -c "import json, sys; j = json.loads(sys.argv[1]); sys.exit(0 if ($2) else 1)" "$1" \
    2>/dev/null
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
# A program that fails is run once more (Wine on a loaded machine has timing of its own), and
# said here, with the cases that failed, so that a flaky case stays in sight.
if ctest --test-dir "$build" -V -j 2 --repeat until-pass:2 >"$work/ctest.log" 2>&1; then
  cases_per_program "$work/ctest.log"
  grep -E '^[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Timeout)' "$work/ctest.log" |
    sed 's/^/smoke:   run again after: /' || true
  grep -E '^[0-9]+: \[  FAILED  \] .* \([0-9]+ ms\)$' "$work/ctest.log" |
    sed 's/^/smoke:   failed first: /' || true
  pass "test programs under Wine ($(grep -oE '[0-9]+% tests passed.*' "$work/ctest.log" | tail -n1))"
else
  # The output of each failing case (its assertions), not the whole log: CI keeps only the end.
  # (Two programs run at once: their lines are told apart by CTest's "<test number>: " prefix.)
  awk 'match($0, /^[0-9]+: /) {
         t = substr($0, 1, RLENGTH)
         if (index($0, "[ RUN      ]") == RLENGTH + 1) { text[t] = ""; run[t] = 1 }
         if (run[t]) text[t] = text[t] $0 "\n"
         if (index($0, "[       OK ]") == RLENGTH + 1 || index($0, "[  SKIPPED ]") == RLENGTH + 1)
           run[t] = 0
         if (index($0, "[  FAILED  ]") == RLENGTH + 1 && run[t]) { printf "%s", text[t]; run[t] = 0 }
       }
       # A program ended while a case ran (a time-out or a crash): that case, as far as it got.
       END { for (t in run) if (run[t]) printf "%s%s(ended here)\n", text[t], t }' \
    "$work/ctest.log" | tail -n 200
  grep -E '^[0-9]+/[0-9]+ Test +#[0-9]+: |tests passed' "$work/ctest.log" || true
  failed_cases="$(grep -E '^[0-9]+: \[  FAILED  \] .* \([0-9]+ ms\)$' "$work/ctest.log" || true)"
  fail "test programs under Wine"
fi
# Each case skipped under Wine, with the reason it printed.
awk '/^[0-9]+: .*: Skipped$/ { getline; reason = $0; sub(/^[0-9]+: /, "", reason) }
     match($0, /^[0-9]+: \[  SKIPPED \] .* \([0-9]+ ms\)$/) {
       name = $0; sub(/^[0-9]+: \[  SKIPPED \] /, "", name); sub(/ \([0-9]+ ms\)$/, "", name)
       print "smoke:   skipped " name ": " reason; reason = "" }' "$work/ctest.log"

# --- 2. pivex post_install ---
# Where the 32-bit programs go on 64-bit Windows: a folder whose path holds blanks and
# parentheses, which reach the kill switch's firewall rules (section 3).
install_dos='C:\Program Files (x86)\VPN Ombrix'
install="$(cdrive "Program Files (x86)/VPN Ombrix")"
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
# The fake tool stands in for the programs the service runs and records each call in
# $fake_dir/calls.jsonl. OpenVPN and Tor are shipped beside the service, so their fakes go where
# it looks for them: openvpn\openvpn.exe and tor\tor.exe in its folder. netsh and PowerShell
# are Windows' own: cmd.exe finds netsh.exe in system32 (the service runs in C:\windows, and
# PATH starts with system32), and PowerShell is looked up on PATH. Their fakes replace Wine's
# files there; Wine would still run its built-in programs of those names for them, unless the
# DLL override "native" (in the registry, so that every process of the prefix has it) makes it
# load the files.
fake_dos='C:\vpnombrix-smoke'
fake_dir="$(cdrive vpnombrix-smoke)"
mkdir -p "$fake_dir" "$install/openvpn" "$install/tor"
fake_tool="$build/tests/fake-tool.exe"
cp "$fake_tool" "$install/openvpn/openvpn.exe"
cp "$fake_tool" "$install/tor/tor.exe"
cp "$fake_tool" "$(cdrive windows/system32/netsh.exe)"
cp "$fake_tool" "$(cdrive windows/system32/WindowsPowerShell/v1.0/powershell.exe)"
for program in netsh.exe powershell.exe; do
  w reg add 'HKCU\Software\Wine\DllOverrides' /v "$program" /d native /f >/dev/null
done
# OpenVPN's lines as a connection on Windows prints them (ending in CR LF), then running until
# it is killed; Tor up to its ready line, then running. netsh and PowerShell print nothing.
cat >"$fake_dir/script.json" <<'SCRIPT'
{"openvpn.exe": [{"hang": true, "lines": [
   {"after_ms": 20, "stdout": "OpenVPN 2.6.8 [git:none] Windows-MSVC [SSL (OpenSSL)] [LZ4]\r\n"},
   {"after_ms": 20, "stdout": "UDP link remote: [AF_INET]127.0.0.1:1194\r\n"},
   {"after_ms": 20, "stdout": "Set TAP-Windows TUN subnet mode network/local/netmask = 10.8.0.0/10.8.0.6/255.255.255.0 [SUCCEEDED]\r\n"},
   {"after_ms": 20, "stdout": "Initialization Sequence Completed\r\n"}]}],
 "tor.exe": [{"hang": true, "lines": [
   {"after_ms": 20, "stdout": "Jan 01 00:00:00.000 [notice] Bootstrapped 100% (done): Done\n"},
   {"after_ms": 20, "stdout": "Jan 01 00:00:00.000 [notice] Tor has successfully opened a circuit. Looks like client functionality is working.\n"}]}]}
SCRIPT
# The Tor proxies' not-found page where an installation keeps it: ..\templates\404.html from
# the service's folder.
not_found_page='<html><body>VPN Ombrix: no page through Tor</body></html>'
mkdir -p "$(cdrive "Program Files (x86)/templates")"
printf '%s' "$not_found_page" >"$(cdrive "Program Files (x86)/templates/404.html")"

# The provider stand-in on a free port, as every API address of the deployment, its test
# authority trusted the way a deployment trusts the provider's: "provider_trust_anchor", a
# file beside the service. The self-test connects to it, and to an address of the development
# file where nothing listens.
stand_in_dir="$work/provider"
mkdir -p "$stand_in_dir"
client_key=development-client-key
cipher_key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
cipher_iv=000102030405060708090a0b0c0d0e0f
provider=""
if [ -x "$stand_in" ]; then
  "$stand_in" "$stand_in_dir" 0 "$client_key" "$cipher_key" "$cipher_iv" \
    </dev/null >"$work/provider.out" 2>&1 &
  stand_in_pid=$!
  if wait_for 30 test -s "$stand_in_dir/port"; then
    provider="127.0.0.1:$(cat "$stand_in_dir/port")"
    cp "$stand_in_dir/ca.pem" "$install/provider-ca.pem"
  fi
fi
if [ -z "$provider" ]; then
  echo "smoke: no provider stand-in at $stand_in (the target provider-stand-in of the default" \
    "preset): $(cat "$work/provider.out" 2>/dev/null || echo missing)"
fi
python3 - "$root/deploy/development.json" "$install/deployment.json" "$provider" \
  "$client_key" "$cipher_key" "$cipher_iv" <<'DEPLOYMENT'
import json, sys
source, target, provider, key, cipher_key, cipher_iv = sys.argv[1:]
with open(source) as f:
    deployment = json.load(f)
deployment.update({"api_addresses": [provider], "provider_address": provider,
                   "self_test_addresses": [provider, deployment["self_test_addresses"][0]],
                   "client_key": key, "cipher_key_hex": cipher_key, "cipher_iv_hex": cipher_iv,
                   "provider_trust_anchor": "provider-ca.pem"})
with open(target, "w") as f:
    json.dump(deployment, f, indent=2)
DEPLOYMENT

# A service's environment is the machine's (the registry's Session Manager\Environment), not
# that of the program that started the service manager: FAKE_TOOL_DIR goes there. Wine's
# service manager reads it once, when it starts its first service, so the Wine session starts
# again to take it in; the service, registered for automatic start, starts with it.
w reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
  /v FAKE_TOOL_DIR /d "$fake_dos" /f >/dev/null
"$wineserver" -k
"$wineserver" -w
"$wineserver" -p
"$wine" cmd /c exit </dev/null >/dev/null 2>&1

vpn_connected() {
  local answer
  answer="$(request GET /vpn/status)"
  json_holds "${answer#* }" 'j["smoke"]["status"] == "connected"
    and j["smoke"]["server_addr"] == "127.0.0.1" and j["smoke"]["client_addr"] == "10.8.0.6"'
}
vpn_gone() { [ "$(request GET /vpn/status)" = '200 {}' ]; }
# The lines of the service's last start in its log, the newest first.
last_run() {
  tr -d '\r' <"$log" |
    awk '/main: Service starting/ { n = 0 }
         { line[++n] = $0 }
         END { for (; n > 0; n--) print line[n] }'
}
# Whether the profile watcher has announced "disconnected" after "connected": it toggles the
# kill switch on such changes, and must be done before the kill switch checks.
watcher_back_to_disconnected() {
  local changes
  changes="$(last_run | grep 'State changed')"
  head -n1 <<<"$changes" | grep -q 'state="disconnected"' &&
    grep -q 'state="connected"' <<<"$changes"
}

# An OpenVPN run: /vpn/start starts the fake openvpn.exe from the service's openvpn folder with
# the profile's command line; its lines take the profile to "connected" (with the server's and
# the tunnel's addresses); /vpn/stop kills it.
check_openvpn() {
  local profile='{"id":"smoke","data_udp":"client\ndev tun\nproto udp\nremote 127.0.0.1 1194\n",'
  profile+='"username":"user","password":"secret",'
  profile+='"settings":{"protocol":"udp","customDns":true,"dns":"127.0.0.53"}}'
  local data='C:\ProgramData\VPNOmbrix'
  local expected="openvpn.exe ($install_dos\\openvpn) [--config] [$data\\smoke-udp] [--verb] [2]"
  expected+=" [--script-security] [1] [--auth-user-pass] [$data\\smoke-udp.auth]"
  expected+=" [--block-outside-dns] [--dhcp-option] [DNS] [127.0.0.53]"
  local from answer
  from=$(calls_count)
  answer="$(request POST /vpn/start "$profile")"
  if [ "$answer" = '200 {"status":"ok"}' ] &&
    wait_for 20 calls_after "$from" && calls_are "$from" "$expected" --cwd; then
    pass "openvpn: /vpn/start runs openvpn\\openvpn.exe with the profile's command line"
  else
    fail "openvpn: /vpn/start runs openvpn\\openvpn.exe with the profile's command line" \
      "answer '$answer'"
  fi
  if wait_for 20 vpn_connected; then
    pass "openvpn: /vpn/status connected (server 127.0.0.1, tunnel address 10.8.0.6)"
  else
    fail "openvpn: /vpn/status connected (server 127.0.0.1, tunnel address 10.8.0.6)" \
      "$(request GET /vpn/status)"
  fi
  answer="$(request DELETE /vpn/stop '{"id":"smoke"}')"
  if [ "$answer" = '200 {"status":"ok"}' ] && wait_for 20 vpn_gone &&
    wait_for 10 gone_from_prefix openvpn.exe && wait_for 10 watcher_back_to_disconnected; then
    pass "openvpn: /vpn/stop ends the run, no openvpn.exe left in the prefix"
  else
    fail "openvpn: /vpn/stop ends the run, no openvpn.exe left in the prefix" \
      "answer '$answer', status '$(request GET /vpn/status)'"
  fi
}

# The kill switch's firewall commands, each run as "cmd.exe /c <command>" by the prefix's own
# command interpreter: the argument vectors netsh got, in order, with the program paths under
# C:\Program Files (x86) whole. These are all the programs the requests ran: PowerShell, whose
# fake is in place too, is not among them.
check_killswitch() {
  local rule='[advfirewall] [firewall] [add] [rule]'
  local allow='[profile=any] [enable=yes] [action=allow]'
  local backup='C:\ProgramData\VPNOmbrix\fwr.bcp'
  local start="netsh [advfirewall] [export] [$backup]
netsh [advfirewall] [firewall] [set] [rule] [all] [new] [enable=no]
netsh $rule [name=VPNOmbrixKSService] [program=$install_dos\\vpnombrix-service.exe] [dir=out] $allow
netsh $rule [name=VPNOmbrixKSOpenVPN] [program=$install_dos\\openvpn\\openvpn.exe] [dir=in] $allow
netsh $rule [name=VPNOmbrixKSOpenVPN] [program=$install_dos\\openvpn\\openvpn.exe] [dir=out] $allow
netsh $rule [name=VPNOmbrixKSGateway10] [remoteip=10.0.0.0/8] [dir=out] $allow
netsh $rule [name=VPNOmbrixKSGateway172] [remoteip=172.16.0.0/12] [dir=out] $allow
netsh $rule [name=VPNOmbrixKSGateway192] [remoteip=192.168.0.0/16] [dir=out] $allow
netsh [advfirewall] [firewall] [set] [rule] [group=Core Networking] [new] [enable=yes]
netsh [advfirewall] [firewall] [set] [rule] [group=Основы сетей] [new] [enable=yes]
netsh [advfirewall] [set] [allprofiles] [firewallpolicy] [blockinbound,blockoutbound]"
  local end="netsh [advfirewall] [reset]
netsh [advfirewall] [import] [$backup]
netsh [advfirewall] [set] [allprofiles] [firewallpolicy] [blockinbound,allowoutbound]"
  local from answer name
  from=$(calls_count)
  answer="$(request GET '/killswitch/enable?start=yes')"
  name="kill switch: /killswitch/enable?start=yes, netsh got the start's 11 commands whole"
  if [ "$answer" = '200 {"status":"ok"}' ] && calls_are "$from" "$start"; then
    pass "$name"
  else
    fail "$name" "answer '$answer'"
  fi
  # What "netsh advfirewall export" would have written, for the end to import and delete.
  echo backup >"$(cdrive ProgramData/VPNOmbrix/fwr.bcp)"
  from=$(calls_count)
  answer="$(request GET '/killswitch/disable?end=yes')"
  name="kill switch: /killswitch/disable?end=yes, netsh got reset, import of the backup, unblock"
  if [ "$answer" = '200 {"status":"ok"}' ] && calls_are "$from" "$end" &&
    [ ! -e "$(cdrive ProgramData/VPNOmbrix/fwr.bcp)" ]; then
    pass "$name"
  else
    fail "$name" "answer '$answer'"
  fi
}

# Whether the stand-in got the API method "zip" with the client key and the service's version,
# decrypted, and then the archive's request.
stand_in_served() {
  python3 - "$stand_in_dir/requests.jsonl" "$client_key" <<'REQUESTS'
import json, sys
with open(sys.argv[1]) as f:
    requests = [json.loads(line) for line in f]
zip_asked = any(r["path"] == "/apiNew.php" and r["params"].get("method") == "zip"
                and r["params"].get("key") == sys.argv[2] and r["params"].get("version") == "3.3.6"
                for r in requests)
archive_fetched = any(r["path"] == "/configs/openvpn.zip" for r in requests)
sys.exit(0 if zip_asked and archive_fetched else 1)
REQUESTS
}

# The provider client inside the service: /ombrix/zip asks the stand-in for the archive link,
# fetches the archive from it and answers its server list; the stand-in decrypted the client
# key and the method with the deployment's cipher.
check_provider() {
  local name="provider: /ombrix/zip answers the server list of the stand-in's archive over TLS"
  if [ -z "$provider" ]; then
    fail "$name" "no provider stand-in"
    return
  fi
  local answer
  answer="$(request GET /ombrix/zip)"
  if [ "${answer%% *}" = 200 ] &&
    json_holds "${answer#* }" '[(e["name"], e["country"], e["tcp"], e["udp"]) for e in j["data"]]
      == [("1_tcp_Germany.ovpn", "Germany", True, False),
          ("2_udp_Japan.ovpn", "Japan", False, True)]'
  then
    pass "$name"
  else
    fail "$name" "answer '$answer'"
  fi
  check "provider: the stand-in got the method \"zip\" with the client key, then the archive" \
    wait_for 10 stand_in_served
}

# The service's connection probes (the start-up self-test, /net-status), each ending: the
# stand-in reached, the development address where nothing listens refused.
self_tested() {
  local run
  run="$(last_run)"
  grep -q "Test: firewall for IP: $provider - passed" <<<"$run" &&
    grep -q "Test: firewall for IP: $1 - failed (Connection refused)" <<<"$run"
}
check_probes() {
  local name="probes: the self-test reaches the stand-in, /net-status answers online"
  if [ -z "$provider" ]; then
    fail "$name" "no provider stand-in"
    return
  fi
  local refused answer
  refused="$(python3 -c 'import json, sys
print(json.load(open(sys.argv[1]))["self_test_addresses"][1])' "$install/deployment.json")"
  answer="$(request GET /net-status)"
  if wait_for 10 self_tested "$refused" && [ "$answer" = '200 {"status":"online"}' ]; then
    pass "$name"
  else
    fail "$name" \
      "/net-status '$answer', self-test: $(last_run | grep 'Test: firewall' | tr '\n' ' ')"
  fi
}

# Tor: /tor/start starts the fake tor.exe from the service's tor folder, whose ready line makes
# it "connected" on the event stream; the HTTP proxy, started by the first /tor/page, answers
# its not-found page when Tor's SOCKS port does not answer; /tor/stop kills tor.exe.
check_tor() {
  local events="$work/events.log"
  python3 "$root/tests/windows/events.py" "$port" "$auth" >"$events" 2>"$work/events.err" &
  events_pid=$!
  local name="tor: /tor/start runs tor\\tor.exe, \"connected\" on the event stream"
  wait_for 10 grep -q 'events: open' "$work/events.err" || true
  local from answer
  from=$(calls_count)
  answer="$(request GET /tor/start)"
  if grep -q 'events: open' "$work/events.err" && [ "${answer%% *}" = 200 ] &&
    wait_for 20 grep -qF '"type":"update","data":{"status":"connected"}' "$events" &&
    calls_are "$from" "tor.exe ($install_dos\\tor)" --cwd; then
    pass "$name"
  else
    fail "$name" "answer '$answer', events: $(tr '\n' ' ' <"$events") $(cat "$work/events.err")"
  fi
  # Tor's SOCKS port is closed: the page fails, and the proxies are up from now on.
  answer="$(request GET '/tor/page?url=http%3A%2F%2F127.0.0.1%3A9%2F')"
  local page
  page="$(curl -sS --http0.9 --max-time 10 -x http://127.0.0.1:14243 http://127.0.0.1:9/ 2>&1 ||
    true)"
  if [ "${answer%% *}" = 500 ] && [ "$page" = "$not_found_page" ]; then
    pass "tor: HTTP proxy 127.0.0.1:14243 answers the installation's not-found page"
  else
    fail "tor: HTTP proxy 127.0.0.1:14243 answers the installation's not-found page" \
      "/tor/page '$answer', proxy '$page'"
  fi
  answer="$(request GET /tor/stop)"
  if [ "${answer%% *}" = 200 ] &&
    wait_for 20 grep -qF '"type":"update","data":{"status":"disconnected"}' "$events" &&
    wait_for 10 gone_from_prefix tor.exe; then
    pass "tor: /tor/stop ends tor.exe (\"disconnected\", no tor.exe left in the prefix)"
  else
    fail "tor: /tor/stop ends tor.exe (\"disconnected\", no tor.exe left in the prefix)" \
      "answer '$answer'"
  fi
  kill "$events_pid" 2>/dev/null || true
  events_pid=""
}

# post_install ends with "sc start", and the session starts the service too; stop it first so
# that this start is ours and timed.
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
  # The Windows paths end to end. The provider first: the kill switch's start asks it for the
  # server addresses before any netsh command.
  check_probes
  check_openvpn
  check_provider
  check_killswitch
  check_tor
  skip "PowerShell through a route" "no route of the control API runs PowerShell: only the strict kill switch (EnableReal, DisableReal) does, and neither a route nor a watcher calls it; the kill switch checks above show that no PowerShell ran. The relay's argument vectors are asserted under Wine by killswitch_test (PowerShellRelay, section 1)"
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
  if [ -n "${failed_cases:-}" ]; then
    echo "smoke: cases that failed under Wine:"
    echo "$failed_cases"
  fi
  echo "smoke: $failures of $checks checks failed"
  exit 1
fi
echo "smoke: all $checks checks passed"
