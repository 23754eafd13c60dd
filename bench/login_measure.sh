#!/usr/bin/env bash
# Login latency and memory: an open-loop load of R logins per second (default 20) for S seconds
# (default 15) with a named account (one Argon2id verification each, 19 MiB), side by side with
# the same number of help requests to /api/login (no hash), then the process's resident memory
# (VmRSS, and the peak VmHWM) after the logins.
#   ninja -C BUILD_DIR ranvel
#   bench/login_measure.sh [BUILD_DIR] [RATE] [SECONDS] [PORT]
# Uses a scratch database ranvel_bench_login (dropped at the end). Needs the test MariaDB
# (scripts/db start).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$here/..
build=${1:-$root/build}
rate=${2:-20}
secs=${3:-15}
port=${4:-18095}
bin=$build/src/ranvel
[[ -x $bin ]] || { echo "no $bin; build it with: ninja -C $build ranvel" >&2; exit 1; }
"$root/scripts/db" start >/dev/null
eval "$("$root/scripts/db" env)"
export MYSQL_PWD=$RANVEL_DB_PASS
db=ranvel_bench_login
sqlc() { mariadb --protocol=tcp -h"$RANVEL_DB_HOST" -P"$RANVEL_DB_PORT" -u"$RANVEL_DB_USER" "$@"; }

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  sqlc -e "DROP DATABASE IF EXISTS $db" || true
  rm -rf "$work"
}
trap cleanup EXIT
sqlc -e "DROP DATABASE IF EXISTS $db; CREATE DATABASE $db CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci"
sqlc "$db" < "$root/tests/fixtures/upstream.sql"
mkdir -p "$work"/{media,download,torv,dfs,dst,cache,logs,web,admin}
pass=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
(umask 077; cat > "$work/ranvel.yaml" <<YAML
port: $port
addr: "127.0.0.1:$port"
db_host: "$RANVEL_DB_HOST"
db_user: "$RANVEL_DB_USER"
db_pass: "$RANVEL_DB_PASS"
db_name: $db
mediapath: $work/media
downloadpath: $work/download
torv_path: $work/torv
fserve_path: $work/dfs
fserve_dst_path: $work/dst
fserve_cache_path: $work/cache
fserve_addr: "http://127.0.0.1:9/"
torv_host: "http://127.0.0.1:9"
sensorpath: $work
del_resource: "0"
logging:
  path: $work/logs
gui:
  users_path: $work/web
  admin_path: $work/admin
dlogin:
  user: bench
  name: bench
  pass: $pass
YAML
)
"$bin" -conf "$work/ranvel.yaml" >"$work/out.log" 2>&1 &
pid=$!
for _ in $(seq 200); do
  curl -fsS "http://127.0.0.1:$port/api/login?help" >/dev/null 2>&1 && break
  sleep 0.1
done
admin=$(curl -fsS -d "user=bench&pass=$pass&app=admin" "http://127.0.0.1:$port/api/login" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
curl -fsS -d "t=$admin&login=benchuser&pass=bench-user-pass&role=ranger" "http://127.0.0.1:$port/api/ui/account" >/dev/null
rss() { awk -v k="$1" '$1 == k":" {print $2 " kB"}' "/proc/$pid/status"; }
echo "before: VmRSS $(rss VmRSS)"
python3 - "$port" "$rate" "$secs" <<'PY'
import statistics, sys, threading, time, urllib.request
port, rate, secs = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
def run(label, make):
    n = int(rate * secs)
    lat, errs, threads = [], [], []
    lock = threading.Lock()
    start = time.monotonic()
    def one():
        t0 = time.monotonic()
        try:
            with urllib.request.urlopen(make(), timeout=10) as r:
                body = r.read()
                ok = r.status == 200 and b'"code": 200' in body
        except Exception as e:  # noqa: BLE001
            ok = False
        with lock:
            (lat if ok else errs).append(time.monotonic() - t0)
    for i in range(n):  # open loop: request i leaves at i/rate whatever the others do
        delay = start + i / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        th = threading.Thread(target=one)
        th.start()
        threads.append(th)
    for th in threads:
        th.join()
    lat.sort()
    p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000 if lat else float("nan")
    print(f"{label:<34} n={len(lat):4d} errors={len(errs):3d}  p50 {p(0.5):7.1f} ms  p99 {p(0.99):7.1f} ms")
    return p(0.5)
help_p50 = run("help (no hash)", lambda: f"http://127.0.0.1:{port}/api/login?help")
login_p50 = run(f"login at {rate:g}/s (Argon2id)", lambda: urllib.request.Request(
    f"http://127.0.0.1:{port}/api/login", data=b"user=benchuser&pass=bench-user-pass&app=web"))
print(f"login p50 / help p50: {login_p50 / help_p50:.1f}")
PY
echo "after:  VmRSS $(rss VmRSS), peak VmHWM $(rss VmHWM)"
