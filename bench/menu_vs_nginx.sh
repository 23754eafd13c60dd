#!/usr/bin/env bash
# The HTTP core against nginx, side by side in one run, on the menu endpoint (an authenticated
# API call answered from memory) and nginx serving the same bytes as a static file:
#   1. req/s and p99 of `wrk -t2 -c64 -d10s`, runs alternating ranvel nginx ranvel nginx ...
#      (ROUNDS pairs, default 3), medians and their ratios;
#   2. the same with 256 idle keep-alive connections held open on each server;
#   3. the menu's p99 (`wrk -t1 -c16`) alone, then while 32 other connections hammer a slow
#      list endpoint (SLOW_PATH, default the base station list), and the slow endpoint's
#      own median latency, so that the reader can tell how slow it was;
#   4. ranvel's resident memory (Rss of /proc/PID/smaps_rollup) before and after the load.
#
#   bench/menu_vs_nginx.sh <ranvel port> <user> <pass>
#
# Needs a running ranvel (e.g. scripts/run; with bench/devices_gen.sh's data set the default
# slow path takes about 100 ms), wrk, curl, python3 and nginx (Debian packages). The figures
# are only comparable within one run: print them with the machine's load average beside.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
port=${1:?usage: menu_vs_nginx.sh PORT USER PASS} user=${2:?} pass=${3:?}
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
base=http://127.0.0.1:$port
for tool in wrk curl python3 nginx; do
  command -v "$tool" >/dev/null || { echo "menu_vs_nginx.sh: $tool is not installed" >&2; exit 1; }
done

tok=$(curl -fsS -d "user=$user&pass=$pass&app=web" "$base/api/login" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
menu_path="/api/ui/menu?t=$tok&app=web"
slow_path=${SLOW_PATH:-/api/ui/device?category=station&limit=10}
slow_path="$slow_path&t=$tok"

work=$(mktemp -d)
idle_pids=()
hammer_pid=
cleanup() {
  for p in "${idle_pids[@]}" $hammer_pid; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  nginx -c "$work/nginx.conf" -s stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

chmod 755 "$work"  # nginx workers run as an unprivileged user
mkdir -p "$work/www"
curl -fsS "$base$menu_path" >"$work/www/menu.json"
nport=$((port + 1))
cat >"$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    default_type application/json;
  }
}
CONF
nginx -c "$work/nginx.conf"
for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$nport/menu.json" && break; sleep 0.1; done
curl -fsS -o /dev/null "http://127.0.0.1:$nport/menu.json" || { echo "nginx does not serve the menu copy" >&2; exit 1; }
nginx_url="http://127.0.0.1:$nport/menu.json"
ranvel_url="$base$menu_path"

pid=$(ss -ltnpH "sport = :$port" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
rss() { awk '/^Rss:/ {print $2 " kB"}' "/proc/$pid/smaps_rollup"; }

# "req/s p99_ms" of one wrk run.
measure() {
  local threads=$1 conns=$2 url=$3
  wrk -t"$threads" -c"$conns" -d"$duration" --latency "$url" >"$work/wrk.txt"
  if grep -qE "Socket errors|Non-2xx" "$work/wrk.txt"; then
    grep -E "Socket errors|Non-2xx" "$work/wrk.txt" | sed 's/^/  wrk: /' >&2
  fi
  python3 - "$work/wrk.txt" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
v, unit = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M).groups()
print(rps, float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit])
PY
}

median() { python3 -c 'import statistics,sys; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

# Alternating runs; prints the medians and the ratios.
compare() {
  local label=$1 r_rps=() r_p99=() n_rps=() n_p99=() out
  for i in $(seq "$rounds"); do
    out=$(measure 2 64 "$ranvel_url"); r_rps+=("${out% *}"); r_p99+=("${out#* }")
    out=$(measure 2 64 "$nginx_url"); n_rps+=("${out% *}"); n_p99+=("${out#* }")
    echo "  round $i: ranvel ${r_rps[-1]} req/s p99 ${r_p99[-1]} ms | nginx ${n_rps[-1]} req/s p99 ${n_p99[-1]} ms"
  done
  local rr rp nr np
  rr=$(median "${r_rps[@]}"); rp=$(median "${r_p99[@]}"); nr=$(median "${n_rps[@]}"); np=$(median "${n_p99[@]}")
  printf '%s: medians ranvel %.0f req/s p99 %.2f ms, nginx %.0f req/s p99 %.2f ms; req/s ratio %.2f, p99 ratio %.2f\n' \
    "$label" "$rr" "$rp" "$nr" "$np" "$(python3 -c "print($rr/$nr)")" "$(python3 -c "print($rp/$np)")"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); cores: $(nproc)"
echo "ranvel RSS idle: $(rss)"
echo "== 1. menu, wrk -t2 -c64 -d$duration, $rounds alternating rounds"
compare "menu"

echo "== 2. the same with 256 idle keep-alive connections on each server"
for target in "$port $menu_path" "$nport /menu.json"; do
  set -- $target
  python3 "$here/http_idle_conns.py" 127.0.0.1 "$1" 256 "$2" "$work/ready.$1" >"$work/idle.$1.log" 2>&1 &
  idle_pids+=($!)
  for _ in $(seq 100); do [[ -e $work/ready.$1 ]] && break; sleep 0.1; done
  [[ -e $work/ready.$1 ]] || { echo "idle connections did not come up:" >&2; cat "$work/idle.$1.log" >&2; exit 1; }
done
compare "menu, 256 idle"
for p in "${idle_pids[@]}"; do kill -TERM "$p"; done
wait "${idle_pids[@]}" 2>/dev/null || true
idle_pids=()
cat "$work"/idle.*.log | sed 's/^/  /'

echo "== 3. menu p99 (wrk -t1 -c16) while 32 connections hammer $slow_path"
slow_ms=$(python3 - "$port" "$slow_path" <<'PY'
import http.client, statistics, sys, time
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=30)
times = []
for _ in range(7):
    t = time.perf_counter()
    c.request("GET", sys.argv[2]); r = c.getresponse(); r.read()
    if r.status != 200: sys.exit("slow path answered %d" % r.status)
    times.append((time.perf_counter() - t) * 1000)
print("%.1f" % statistics.median(times[2:]))
PY
)
echo "  slow endpoint alone: median ${slow_ms} ms"
alone=$(measure 1 16 "$ranvel_url")
wrk -t1 -c32 -d"$((${duration%s} + 4))s" "$base$slow_path" >"$work/hammer.txt" 2>&1 &
hammer_pid=$!
sleep 2
busy=$(measure 1 16 "$ranvel_url")
wait "$hammer_pid" || true
hammer_pid=
printf 'menu p99 alone %.2f ms, with 32 on the slow endpoint %.2f ms: ratio %.2f (slow endpoint meanwhile: %s req/s)\n' \
  "${alone#* }" "${busy#* }" "$(python3 -c "print(${busy#* }/${alone#* })")" \
  "$(awk '/Requests\/sec/ {print $2}' "$work/hammer.txt")"

echo "ranvel RSS after the load: $(rss)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
