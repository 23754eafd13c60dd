#!/usr/bin/env python3
"""Writes the demo database's sample rows (SQL on standard output) and the matching small
image files below the file server's cache root, at each file's hash path.

usage: demo_data.py CACHE_ROOT
The rows are plausible field data: a few base stations and IR cameras, some offline or low
on battery or storage, each camera with a handful of photos.
"""
import hashlib
import math
import json
import os
import sys
import time
import zlib
import struct

NOW_MS = int(time.time() * 1000)
HOUR_MS = 3600 * 1000


def q(s):
    return "'" + str(s).replace("\\", "\\\\").replace("'", "''") + "'"


def hash_path(root, name):
    h = hashlib.md5(name.encode()).hexdigest()
    return os.path.join(root, h[0], h[1:3], h[3:6], name)


def png(width, height, rgb, stripe):
    """A small PNG: a coloured field with a darker diagonal stripe (stdlib only)."""
    rows = []
    for y in range(height):
        row = bytearray([0])
        for x in range(width):
            d = abs((x - y * width // height) % 40) < 6
            r, g, b = [max(0, c - 70) if d else c for c in rgb]
            if stripe and y > height * 3 // 4:
                r, g, b = r // 2, g // 2, b // 2
            row += bytes((r, g, b))
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", raw) + chunk(b"IEND", b""))


def main():
    cache_root = sys.argv[1]
    out = []
    stations = [
        (1001, "保护站一号基站", "118.7965", "31.9812", 1),
        (1002, "东坡基站", "118.8120", "31.9907", 2),
        (1003, "北沟基站", "118.7833", "32.0115", 70),  # offline for three days
    ]
    for zorid, name, lon, lat, hours_ago in stations:
        props = {"type": "station", "name": name, "longitude": lon, "latitude": lat}
        out.append("INSERT IGNORE INTO device (zorid, props, updated) VALUES (%d, %s, %d);" %
                   (zorid, q(json.dumps(props, ensure_ascii=False)), NOW_MS - hours_ago * HOUR_MS))
    cameras = [
        # zorid, name, power, diskCap KiB, diskUsed KiB, hours since report, channel
        (2001, "溪边红外相机", "86", "31457280", "5242880", 1, "4g"),
        (2002, "兽道口", "64", "31457280", "12582912", 3, "4g"),
        (2003, "山脊红外相机", "7", "31457280", "8388608", 2, "4g"),          # low battery
        (2004, "竹林", "91", "31457280", "30932992", 5, "4g"),                # low storage
        (2005, "水源地", "55", "15728640", "1048576", 60, "4g"),              # offline
        (2006, "岩洞外", "78", "31457280", "2097152", 1, "nb"),               # narrow-band link
        (2007, "林缘样线3", "100", "62914560", "0", 4, "4g"),
        (2008, "高山草甸", "33", "31457280", "20971520", 12, "4g"),
    ]
    colours = [(96, 140, 80), (120, 110, 70), (70, 110, 130), (140, 130, 90)]
    for i, (zorid, name, power, cap, used, hours_ago, chan) in enumerate(cameras):
        habitat = "HB%02d-C%02d-20240315" % (i // 3 + 1, i + 1)
        props = {"type": "camera", "name": name, "longitude": "%.4f" % (118.78 + i * 0.007),
                 "latitude": "%.4f" % (31.98 + i * 0.004), "power": power, "diskCap": cap, "diskUsed": used,
                 "habitat": habitat, "uploadChannel": chan}
        out.append("INSERT IGNORE INTO device (zorid, props, updated) VALUES (%d, %s, %d);" %
                   (zorid, q(json.dumps(props, ensure_ascii=False)), NOW_MS - hours_ago * HOUR_MS))
        for k in range(1, 7):
            rid = "%s-%05d.JPG" % (habitat, k)
            shoot = NOW_MS // 1000 - (k * 7 + i) * 3600
            out.append("INSERT IGNORE INTO resource (id, zorid, biotope, file_type, r_type_label, shoot_ts, "
                       "hd_meta_no, place_date, created) VALUES (%s, %d, %s, 10, '标清图', %d, %s, '20240315', %d);" %
                       (q(rid), zorid, q(habitat), shoot, q("M%d%02d" % (zorid, k)), shoot + 600))
            # The photo and the resized copies a file server keeps beside it (thumbnail and
            # preview, the suffix appended to the whole name); the sample photo is small enough
            # to stand for all three.
            for suffix in ("", "_200x0", "_800x0"):
                path = hash_path(cache_root, rid + suffix)
                if not os.path.exists(path):
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "wb") as f:
                        f.write(png(160, 120, colours[(i + k) % len(colours)], k % 2 == 0))
    # Environmental sensors, two of each category, with a day of hourly readings (props map a
    # reading's label to its value as text, as the sensor workers store them). The last one
    # has not reported for two days.
    sensors = [
        # zorid, name, type, {label: (base value, daily swing)}, hours since the last report
        (3001, "气象站-保护站", "air-sensor", {"空气温度": (12.0, 6.0), "空气湿度": (68.0, 15.0), "光照度": (900.0, 800.0)}, 0),
        (3002, "气象站-北沟", "air-sensor", {"空气温度": (9.5, 5.0), "空气湿度": (74.0, 12.0), "光照度": (600.0, 550.0)}, 1),
        (3003, "土壤墒情-东坡", "soil-sensor", {"土壤温度": (10.2, 2.0), "土壤湿度": (31.0, 3.0), "土壤电导率": (210.0, 20.0)}, 0),
        (3004, "土壤墒情-竹林", "soil-sensor", {"土壤温度": (11.0, 1.5), "土壤湿度": (36.5, 2.5), "土壤电导率": (185.0, 15.0)}, 2),
        (3005, "水质-水源地", "wq-sensor", {"水温": (8.4, 1.2), "沟渠水位": (0.42, 0.05)}, 1),
        (3006, "水质-溪口", "wq-sensor", {"水温": (8.9, 1.0), "沟渠水位": (0.37, 0.04)}, 48),
    ]
    for j, (zorid, name, kind, series, hours_ago) in enumerate(sensors):
        last_ms = NOW_MS - hours_ago * HOUR_MS
        def reading(h):
            return {label: "%g" % round(base + swing * math.sin((h + j) * math.pi / 12), 2)
                    for label, (base, swing) in sorted(series.items())}
        out.append("INSERT IGNORE INTO sensor (name, zorid, category, type, network, longitude, latitude, props, "
                   "status, created, updated) VALUES (%s, %d, 'SaiTong', %s, '4g', %s, %s, %s, 1, %d, "
                   "FROM_UNIXTIME(%d / 1000));" %
                   (q(name), zorid, q(kind), q("%.4f" % (118.79 + j * 0.006)), q("%.4f" % (31.99 + j * 0.003)),
                    q(json.dumps(reading(0), ensure_ascii=False, sort_keys=True)), (last_ms - 30 * 24 * HOUR_MS) // 1000,
                    last_ms))
        for h in range(24):
            out.append("INSERT IGNORE INTO sensor_log (id, zorid, props, created) VALUES (%s, %d, %s, "
                       "FROM_UNIXTIME(%d / 1000));" %
                       (q("demo-%d-%02d" % (zorid, h)), zorid,
                        q(json.dumps(reading(h), ensure_ascii=False, sort_keys=True)), last_ms - h * HOUR_MS))
    print("\n".join(out))


if __name__ == "__main__":
    main()
