#!/usr/bin/env bash
# Fills a database with the device benchmark's data set: 10,000 devices (9,000 IR cameras,
# 1,000 base stations), 2,000 partner cameras with two log rows each, 1,000,000 own camera
# resources (80% photos, 10% HD images, 10% videos; 1% deleted; 5% with an on-demand row) and
# 100,000 partner resources. Rows are generated inside the server from MariaDB's sequence
# tables (seq_1_to_N), so the data set is built in seconds and never crosses the network.
#   bench/devices_gen.sh DBNAME        (the database must hold the service's tables and the
#                                       upstream fixture tables; existing rows are replaced)
# Needs RANVEL_DB_* in the environment (eval "$(scripts/db env)").
set -euo pipefail
db=${1:?usage: devices_gen.sh DBNAME}
export MYSQL_PWD=$RANVEL_DB_PASS
sql() { mariadb --protocol=tcp -h"$RANVEL_DB_HOST" -P"$RANVEL_DB_PORT" -u"$RANVEL_DB_USER" "$db" "$@"; }
now_ms=$(( $(date +%s) * 1000 ))

sql <<SQL
DELETE FROM device;
DELETE FROM ext_device;
DELETE FROM ext_device_log;
DELETE FROM resource;
DELETE FROM sync_resource;
DELETE FROM ext_resource;

-- Devices: seq 1..9000 cameras, 9001..10000 stations; updated up to 72 hours ago, so that
-- some are offline; power and storage spread so that some are low.
INSERT INTO device (zorid, props, updated, created)
SELECT 100000 + seq,
       JSON_OBJECT('type', IF(seq <= 9000, 'camera', 'station'),
                   'name', CONCAT('设备', seq),
                   'longitude', CONCAT('120.', LPAD(seq, 6, '0')),
                   'latitude', CONCAT('30.', LPAD(seq * 7 % 1000000, 6, '0')),
                   'power', CAST(seq * 37 % 101 AS CHAR),
                   'diskCap', '33554432',
                   'diskUsed', CAST(seq * 7919 % 33554432 AS CHAR),
                   'habitat', CONCAT('H1-C', seq, '-20240501'),
                   'uploadChannel', IF(seq % 5 = 0, 'nb', '4g')),
       $now_ms - (seq * 104729 % 259200000),
       TIMESTAMP('2024-01-01 00:00:00') + INTERVAL seq SECOND
FROM seq_1_to_10000;

INSERT INTO ext_device (id, type, chan, imei, ident, lon, lat, heartbeat, status, updated, hierarchy_id, created)
SELECT seq, 'camera', 'partner1', CONCAT('IMEI', LPAD(seq, 8, '0')), CONCAT('伙伴相机', seq),
       CONCAT('121.', seq), CONCAT('31.', seq), seq, IF(seq % 10 = 0, 1, 0),
       NOW() - INTERVAL (seq * 7 % 2880) MINUTE, 0, TIMESTAMP('2024-01-01 00:00:00') + INTERVAL seq SECOND
FROM seq_1_to_2000;

INSERT INTO ext_device_log (device_id, \`key\`, val, text, tag)
SELECT seq, 'storage', NULL,
       JSON_OBJECT('capacity', 32000, 'free_space', seq * 13 % 32000, 'battery', seq * 37 % 101), ''
FROM seq_1_to_2000;
INSERT INTO ext_device_log (device_id, \`key\`, val, text, tag)
SELECT seq, 'temperature', seq % 40, NULL, '' FROM seq_1_to_2000;

INSERT INTO resource (id, zorid, biotope, file_type, r_type_label, shoot_ts, status, hd_meta_no, video_meta_no,
                      place_date, created)
SELECT CONCAT('H1-', LPAD(seq, 7, '0'), IF(seq % 10 = 9, '.mp4', '.jpg')),
       100000 + 1 + seq % 9000, 'H1', IF(seq % 10 = 9, 11, 10),
       CASE seq % 10 WHEN 8 THEN '高清图' WHEN 9 THEN '小视频' ELSE '标清图' END,
       1700000000 + (seq * 7919 % 30000000), IF(seq % 100 = 0, 1, 0), CONCAT('M', seq),
       IF(seq % 10 < 8, CONCAT('V', seq), ''), IF(seq % 3 = 0, '20240401', '20240501'), 1700000000
FROM seq_1_to_1000000;

INSERT INTO sync_resource (id, biotope, hd_meta_no, video_meta_no, zorid, hd_state, video_state)
SELECT CONCAT('H1-', LPAD(seq, 7, '0'), '.jpg'), 'H1', CONCAT('M', seq), CONCAT('V', seq), 100000 + 1 + seq % 9000,
       seq % 6, (seq / 20) % 6
FROM seq_1_to_1000000 WHERE seq % 20 = 0;

INSERT INTO ext_resource (id, imei, biotope, file_type, r_type_label, shoot_ts, status, hd_meta_no, video_meta_no,
                          place_date, created)
SELECT CONCAT('X1-', LPAD(seq, 7, '0'), IF(seq % 2 = 0, '.mp4', '.jpg')), CONCAT('IMEI', LPAD(1 + seq % 2000, 8, '0')),
       'X1', IF(seq % 2 = 0, 11, 10), IF(seq % 2 = 0, '小视频', '高清图'), 1700000000 + (seq * 104729 % 30000000),
       0, CONCAT('XM', seq), '', '20240501', 1700000000
FROM seq_1_to_100000;
ANALYZE TABLE device, ext_device, ext_device_log, resource, sync_resource, ext_resource;
SQL
sql -N -e "SELECT 'device', COUNT(*) FROM device UNION ALL SELECT 'ext_device', COUNT(*) FROM ext_device
           UNION ALL SELECT 'resource', COUNT(*) FROM resource UNION ALL SELECT 'ext_resource', COUNT(*) FROM ext_resource"
