#!/usr/bin/env bash
# Latency of the device list and the IR camera resource list on the benchmark data set
# (bench/devices_gen.sh), side by side with the same SQL statements run directly with the
# mariadb client, and the time and peak memory of an export of 100 devices.
#   ninja -C BUILD_DIR ranvel
#   bench/devices_measure.sh [BUILD_DIR] [N] [PORT]
# The data set lives in the database ranvel_bench_devices and is built on the first run
# (delete the database to rebuild it). Needs the test MariaDB (scripts/db start).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$here/..
build=${1:-$root/build}
n=${2:-30}
port=${3:-18090}
bin=$build/src/ranvel
[[ -x $bin ]] || { echo "no $bin; build it with: ninja -C $build ranvel" >&2; exit 1; }
"$root/scripts/db" start >/dev/null
eval "$("$root/scripts/db" env)"
export MYSQL_PWD=$RANVEL_DB_PASS
db=ranvel_bench_devices
sqlc() { mariadb --protocol=tcp -h"$RANVEL_DB_HOST" -P"$RANVEL_DB_PORT" -u"$RANVEL_DB_USER" "$@"; }

if [[ $(sqlc -N -e "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='$db' AND table_name='resource'") == 0 ]]; then
  echo "building the data set in $db ..."
  sqlc -e "CREATE DATABASE $db CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_520_ci"
  sqlc "$db" < "$root/tests/fixtures/upstream.sql"
  for f in "$root"/schema/*.sql; do sqlc "$db" < "$f"; done
  "$here/devices_gen.sh" "$db"
fi

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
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
for _ in $(seq 100); do
  curl -fsS "http://127.0.0.1:$port/api/login?help" >/dev/null 2>&1 && break
  sleep 0.1
done
login=$(curl -fsS -d "user=bench&pass=$pass&app=web" "http://127.0.0.1:$port/api/login")
token=$(printf "%s" "$login" |
        python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')

dev_path="/api/ui/device?t=$token&category=camera&page=50&limit=100"
dev_partner_path="/api/ui/device?t=$token&category=camera&page=95&limit=100"
all=$(python3 -c 'import urllib.parse; print(urllib.parse.quote("全部"))')
ircam_path="/api/ui/ircam?t=$token&media=s&r_type=$all&page=100&limit=100"

# The statements each request runs, as ranvel sends them (arguments interpolated).
type_cond="JSON_UNQUOTE(JSON_EXTRACT(d.props,'\$.type'))='camera'"
dev_sql="SELECT count(*) FROM device d WHERE $type_cond;
SELECT count(*) FROM ext_device WHERE status=0;
SELECT d.zorid, d.props, d.updated FROM device d WHERE $type_cond order by created desc LIMIT 4900,100;"
ids=$(sqlc -N "$db" -e "SELECT GROUP_CONCAT(id) FROM (SELECT id FROM ext_device WHERE status=0 ORDER BY id LIMIT 400, 100) x")
dev_partner_sql="SELECT count(*) FROM device d WHERE $type_cond;
SELECT count(*) FROM ext_device WHERE status=0;
SELECT d.zorid, d.props, d.updated FROM device d WHERE $type_cond order by created desc LIMIT 9400,100;
SELECT id, imei, ident, lon, lat, updated FROM ext_device WHERE status=0 ORDER BY id LIMIT 400, 100;
SELECT device_id, text FROM (SELECT device_id, text, ROW_NUMBER() OVER (PARTITION BY device_id ORDER BY \`key\`, tag) AS rn FROM ext_device_log WHERE device_id IN ($ids)) first_log WHERE rn=1;"
ircam_sql="SELECT SUM(CASE r_type_label WHEN '标清图' THEN 1 ELSE 0 END) AS photo_t, SUM(CASE r_type_label WHEN '高清图' THEN 1 ELSE 0 END) AS hd_photo_t, SUM(CASE r_type_label WHEN '小视频' THEN 1 ELSE 0 END) AS video_t FROM resource r WHERE r.status=0;
SELECT r.id, r.zorid, r.file_type, r.r_type_label, r.shoot_ts, r.hd_meta_no, r.video_meta_no, r.place_date, if(sr.hd_state is not null,sr.hd_state,0) as hd_state, if(sr.video_state is not null,sr.video_state,0) as video_state, JSON_EXTRACT(d.props,'\$.habitat') as c_biotope, d.updated as c_hts FROM (SELECT r.id FROM resource r WHERE r.status=0 order by r.shoot_ts DESC LIMIT 9900,100) page JOIN resource r ON r.id=page.id LEFT JOIN sync_resource sr ON sr.id=CONVERT(r.id USING utf8mb3) LEFT JOIN device d ON r.zorid=d.zorid order by r.shoot_ts DESC;
SELECT SUM(CASE r_type_label WHEN '高清图' THEN 1 ELSE 0 END) AS hd_photo_t, SUM(CASE r_type_label WHEN '小视频' THEN 1 ELSE 0 END) AS video_t FROM ext_resource WHERE status=0;"

echo "data: $(sqlc -N "$db" -e "SELECT CONCAT((SELECT COUNT(*) FROM device), ' devices, ', (SELECT COUNT(*) FROM ext_device),
  ' partner cameras, ', (SELECT COUNT(*) FROM resource), ' resources, ', (SELECT COUNT(*) FROM ext_resource), ' partner resources')")"
echo "medians of $n rounds (ms); each round: the request to ranvel (keep-alive), then its statements in one mariadb session"
echo "cpu: ranvel's own CPU time (user+system) per request, from /proc/PID/stat"
printf '%-52s %10s %10s %10s %8s\n' request ranvel sql overhead cpu
measure() {
  local label=$1 path=$2 stmts=$3 r s o c
  printf '%s\n' "$stmts" > "$work/stmts.sql"
  read -r r s o c < <(RANVEL_PID=$pid python3 "$here/devices_latency.py" "$port" "$n" "$path" "$work/stmts.sql" -- \
    mariadb --protocol=tcp -h"$RANVEL_DB_HOST" -P"$RANVEL_DB_PORT" -u"$RANVEL_DB_USER" "$db")
  printf '%-52s %10s %10s %9s%% %8s\n' "$label" "$r" "$s" "$o" "$c"
}
measure "device camera page=50 limit=100" "$dev_path" "$dev_sql"
measure "device camera page=95 limit=100 (partner rows)" "$dev_partner_path" "$dev_partner_sql"
measure "ircam media=s r_type=全部 page=100 limit=100" "$ircam_path" "$ircam_sql"

# Export of 100 devices: time per export and the process's peak resident set.
rss() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
hwm_before=$(rss VmHWM)
times=()
for i in $(seq 5); do
  t=$(curl -fsS -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/api/ui/device?t=$token&category=camera&page=$i&limit=100&export=1")
  times+=("$t")
done
echo "export of 100 devices, 5 runs (s): ${times[*]}"
echo "peak RSS (VmHWM) before exports: ${hwm_before} kB, after: $(rss VmHWM) kB; RSS now: $(rss VmRSS) kB"
ls -l "$work/media" | awk 'NR > 1 && /zip$/ {print "archive:", $5, "bytes"}' | head -1
