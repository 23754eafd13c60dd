#!/usr/bin/env python3
"""Tags a few events of the demo, so that the species pages are not empty.

Usage: RANVEL_DEMO_PASS=... demo_tags.py BASE_URL USER
Waits (up to two minutes) until the service answers and its backfill has grouped the demo
photos into events, then tags the oldest untagged events through the API, unless the demo
already has observations. Talks to BASE_URL only (the local demo instance).
"""
import json
import os
import sys
import time
import urllib.parse
import urllib.request

TAGS = [  # type, species, count
    ("animal", "Sus scrofa", "2"),
    ("animal", "Muntiacus reevesi", "1"),
    ("blank", "", ""),
    ("animal", "Chrysolophus pictus", "1"),
    ("human", "", "1"),
    ("animal", "Prionailurus bengalensis", "1"),
    ("animal", "Sus scrofa", "1"),
]


def call(base, path, form=None):
    data = urllib.parse.urlencode(form).encode() if form is not None else None
    with urllib.request.urlopen(base + path, data=data, timeout=10) as r:
        return json.loads(r.read().decode())


def main():
    base, user = sys.argv[1], sys.argv[2]
    password = os.environ.get("RANVEL_DEMO_PASS", "")
    deadline = time.time() + 120
    token = None
    while time.time() < deadline:
        try:
            if token is None:
                token = call(base, "/api/login", {"user": user, "pass": password, "app": "web"})["data"]["token"]
            events = call(base, "/api/ui/observation?untagged=1&limit=%d&t=%s" % (len(TAGS), token))["data"]
            if events["events"] > 0:
                break
        except (OSError, KeyError, TypeError, ValueError):
            pass
        time.sleep(2)
    else:
        print("demo_tags: the service did not answer with events in time", file=sys.stderr)
        return 1
    if call(base, "/api/ui/observation?limit=1&t=" + token)["data"]["total"] > 0:
        return 0  # tagged before
    for event, (kind, species, count) in zip(events["list"], TAGS):
        form = {"event": event["event"], "type": kind, "species": species, "count": count}
        reply = call(base, "/api/ui/observation?t=" + token, form)
        if reply.get("code") != 200:
            print("demo_tags: event %s: %s" % (event["event"], reply.get("message")), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
