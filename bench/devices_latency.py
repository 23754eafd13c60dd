#!/usr/bin/env python3
"""Latency of one API request against the SQL statements it runs, measured interleaved so that
both see the same load: each round sends the request to ranvel (one keep-alive connection),
then runs the statements in one mariadb client session (-vvv prints the client's own time of
each statement, "(0.012 sec)"). 3 warm-up rounds, then N rounds.

usage: devices_latency.py PORT N PATH SQLFILE -- MARIADB-COMMAND...
Prints "<ranvel median ms> <sql median ms> <overhead %> <ranvel CPU ms per request>". The CPU
figure (user + system time of the process RANVEL_PID from the environment, summed over the
measured requests only; "-" without it) is ranvel's own work, which the machine's load does not
inflate the way it inflates wall-clock latency. Fails when a reply is not HTTP 200 with code 200."""
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import time

MARK = "devices_latency_round_end"
TIME = re.compile(r"\((\d+\.\d+) sec\)")


def main():
    sep = sys.argv.index("--")
    port, n, path, sqlfile = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    client = sys.argv[sep + 1:]
    statements = open(sqlfile, encoding="utf-8").read().strip()
    sql = subprocess.Popen(client + ["-vvv", "--unbuffered"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, encoding="utf-8", bufsize=1)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)

    def api():
        t0 = time.perf_counter()
        conn.request("GET", path)
        resp = conn.getresponse()
        body = resp.read()
        dt = (time.perf_counter() - t0) * 1000
        if resp.status != 200 or json.loads(body)["code"] != 200:
            sys.exit(f"{path}: HTTP {resp.status}: {body[:300]!r}")
        return dt

    def db():
        sql.stdin.write(statements + f"\nSELECT '{MARK}';\n")
        sql.stdin.flush()
        times = []
        for line in sql.stdout:
            if "ERROR" in line:
                sys.exit(f"mariadb: {line.strip()}")
            m = TIME.search(line)
            if m:
                times.append(float(m.group(1)) * 1000)
            if MARK in line and not line.lstrip().startswith("SELECT"):
                # the mark's own result row; its time line follows
                for tail in sql.stdout:
                    if TIME.search(tail):
                        break
                return sum(times)
        sys.exit("mariadb ended early")

    pid = os.environ.get("RANVEL_PID")
    tick = os.sysconf("SC_CLK_TCK")

    def cpu():
        if not pid:
            return 0.0
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / tick * 1000  # utime + stime, ms

    api_t, db_t, cpu_ms = [], [], 0.0
    for i in range(n + 3):
        c0 = cpu()
        a = api()
        c1 = cpu()
        d = db()
        if i >= 3:
            api_t.append(a)
            db_t.append(d)
            cpu_ms += c1 - c0
    sql.stdin.close()
    sql.wait()
    r, s = statistics.median(api_t), statistics.median(db_t)
    per_req = f"{cpu_ms / n:.2f}" if pid else "-"
    print(f"{r:.1f} {s:.1f} {(r - s) / s * 100:.1f} {per_req}")


if __name__ == "__main__":
    main()
