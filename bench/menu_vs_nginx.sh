#!/usr/bin/env bash
# Throughput of an authenticated API call, side by side with nginx serving the same bytes.
#   bench/menu_vs_nginx.sh <ranvel port> <user> <pass>
# Needs a running ranvel (e.g. scripts/run), wrk and nginx (Debian packages). Prints req/s and
# p99 of both runs of `wrk -t2 -c64 -d10s`, their ratio, and ranvel's resident memory.
set -euo pipefail
port=$1 user=$2 pass=$3
base=http://127.0.0.1:$port
tok=$(curl -s -d "user=$user&pass=$pass&app=web" "$base/api/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
work=$(mktemp -d)
trap 'nginx -c "$work/nginx.conf" -s stop 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www"
curl -s "$base/api/ui/menu?t=$tok&app=web" > "$work/www/menu.json"
nport=$((port + 1))
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    default_type application/json;
  }
}
CONF
nginx -c "$work/nginx.conf"
sleep 0.5
pid=$(ss -ltnp "sport = :$port" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
echo "ranvel idle RSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
run() { wrk -t2 -c64 -d10s --latency "$1" | awk '/Requests\/sec/ {print "req/s", $2} / 99%/ {print "p99", $2}'; }
echo "ranvel  GET /api/ui/menu:"; r=$(run "$base/api/ui/menu?t=$tok&app=web"); echo "$r"
echo "nginx   GET /menu.json:";   n=$(run "http://127.0.0.1:$nport/menu.json"); echo "$n"
rr=$(echo "$r" | awk '/req/ {print $2}'); nn=$(echo "$n" | awk '/req/ {print $2}')
echo "ratio ranvel/nginx: $(python3 -c "print(round($rr/$nn, 2))")"
echo "ranvel RSS after load: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
