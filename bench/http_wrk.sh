#!/usr/bin/env bash
# Load test of the HTTP server: wrk against the hello endpoint, first alone, then while 256
# idle keep-alive connections are held open. Builds nothing; build the server first:
#   ninja -C BUILD_DIR http_hello_server
# Usage: bench/http_wrk.sh [BUILD_DIR] [PORT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
port=${2:-18080}
server=$build/bench/http_hello_server
url=http://127.0.0.1:$port/hello
[[ -x $server ]] || { echo "no $server; build it with: ninja -C $build http_hello_server" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
idle_pid=
cleanup() {
  [[ -n $idle_pid ]] && kill "$idle_pid" 2>/dev/null && wait "$idle_pid" 2>/dev/null || true
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$server" "$port" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -fsS "$url" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fsS "$url" >/dev/null || { echo "server did not come up:" >&2; cat "$work/server.log" >&2; exit 1; }

run() {
  wrk -t2 -c64 -d10s --latency "$url" >"$work/wrk.txt"
  local rps p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
  errors=$(grep -E "Socket errors|Non-2xx" "$work/wrk.txt" || true)
  printf '%-44s %12s req/s   p99 %s\n' "$1" "$rps" "$p99"
  [[ -z $errors ]] || echo "  $errors"
}

echo "wrk -t2 -c64 -d10s --latency $url"
run "no idle connections"

python3 "$here/http_idle_conns.py" 127.0.0.1 "$port" 256 /hello "$work/ready" >"$work/idle.log" 2>&1 &
idle_pid=$!
for _ in $(seq 100); do
  [[ -e $work/ready ]] && break
  sleep 0.1
done
[[ -e $work/ready ]] || { echo "idle connections did not come up:" >&2; cat "$work/idle.log" >&2; exit 1; }
run "with 256 idle keep-alive connections"

kill -TERM "$idle_pid"
wait "$idle_pid" || true
idle_pid=
sed 's/^/  /' "$work/idle.log"
