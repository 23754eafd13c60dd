#!/usr/bin/env python3
"""MQTT client of the ranvel sensor road.

Subscribes to the sensor topics of four segments whose second segment is "up" or "offline"
(+/up/+/+ and +/offline/+/+) and writes every message into the sensor directory as one file
holding "<topic> <payload>". Each file is written under a temporary name that does not end in
".meta" and then renamed to a unique "*.meta" name, so ranvel never sees a half-written file.
Names sort in arrival order.

ranvel starts it as "python3 <config dir>/mqttclient.py" and passes in the environment:
  RANVEL_MQTT_URL    broker, tcp://[user[:password]@]host[:port] (mqtt:// is accepted too)
  RANVEL_SENSOR_DIR  directory the message files go to
It reconnects with back-off when the broker goes away, logs to standard error (never the
broker password), and exits when its parent process is gone.
"""

import os
import signal
import sys
import threading
import time
import urllib.parse
import uuid

try:
    import paho.mqtt.client as mqtt
except ImportError:
    # Debian's python3-paho-mqtt lives in the system interpreter's dist-packages; an
    # interpreter found earlier on PATH (a pyenv or venv one) does not search there.
    sys.path.append("/usr/lib/python3/dist-packages")
    import paho.mqtt.client as mqtt

TOPICS = ("+/up/+/+", "+/offline/+/+")
MIN_BACKOFF = 1    # seconds
MAX_BACKOFF = 60


def log(msg):
    stamp = time.strftime("%Y-%m-%d %H:%M:%S")
    sys.stderr.write("%s mqttclient: %s\n" % (stamp, msg))
    sys.stderr.flush()


def parse_url(url):
    """Returns (host, port, username, password); raises ValueError for a URL it cannot use."""
    u = urllib.parse.urlsplit(url)
    if u.scheme not in ("tcp", "mqtt"):
        raise ValueError("unsupported broker scheme %r (want tcp)" % u.scheme)
    if not u.hostname:
        raise ValueError("broker URL without a host")
    port = u.port or 1883
    user = urllib.parse.unquote(u.username) if u.username else None
    password = urllib.parse.unquote(u.password) if u.password else None
    return u.hostname, port, user, password


def redact(url):
    u = urllib.parse.urlsplit(url)
    if u.password is None:
        return url
    netloc = "%s:xxxxx@%s" % (u.username, u.hostname)
    if u.port:
        netloc += ":%d" % u.port
    return urllib.parse.urlunsplit((u.scheme, netloc, u.path, u.query, u.fragment))


class FileWriter:
    """Writes message files; one instance, called from the network thread only."""

    def __init__(self, directory):
        self.directory = directory
        self.seq = 0

    def write(self, topic, payload):
        """Returns the final path, or None when the message cannot be put in the file format."""
        if " " in topic:
            return None  # the file holds topic and payload separated by the first blank
        self.seq += 1
        unique = "%020d-%08d-%s" % (time.time_ns(), self.seq, uuid.uuid4().hex[:8])
        tmp = os.path.join(self.directory, ".%s.part" % unique)
        final = os.path.join(self.directory, "%s.meta" % unique)
        with open(tmp, "wb") as f:
            f.write(topic.encode("utf-8") + b" " + payload)
        os.rename(tmp, final)
        return final


def watch_parent(parent):
    """Ends the process once the parent that started it is gone."""
    while True:
        if os.getppid() != parent:
            log("parent process gone, exiting")
            os._exit(0)
        time.sleep(1)


def make_client():
    client_id = "ranvel-sensor-%d-%s" % (os.getpid(), uuid.uuid4().hex[:6])
    if hasattr(mqtt, "CallbackAPIVersion"):  # paho-mqtt 2.x
        return mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, client_id=client_id, clean_session=True)
    return mqtt.Client(client_id=client_id, clean_session=True)


def main():
    url = os.environ.get("RANVEL_MQTT_URL", "tcp://127.0.0.1:1883")
    directory = os.environ.get("RANVEL_SENSOR_DIR", "")
    if not directory or not os.path.isdir(directory):
        log("RANVEL_SENSOR_DIR %r is not a directory" % directory)
        return 2
    try:
        host, port, user, password = parse_url(url)
    except ValueError as e:
        log("bad broker URL %s: %s" % (redact(url), e))
        return 2

    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))

    writer = FileWriter(directory)
    client = make_client()
    if user is not None:
        client.username_pw_set(user, password)
    client.reconnect_delay_set(min_delay=MIN_BACKOFF, max_delay=MAX_BACKOFF)

    def on_connect(c, userdata, flags, rc):
        if rc != 0:
            log("connection refused by %s:%d (code %s)" % (host, port, rc))
            return
        log("connected to %s:%d" % (host, port))
        c.subscribe([(t, 1) for t in TOPICS])

    def on_disconnect(c, userdata, rc):
        if rc != 0:
            log("disconnected from %s:%d (code %s); reconnecting" % (host, port, rc))

    def on_message(c, userdata, msg):
        try:
            path = writer.write(msg.topic, msg.payload)
        except OSError as e:
            log("cannot write message of %s: %s" % (msg.topic, e))
            return
        if path is None:
            log("dropped message: topic %r holds a blank" % msg.topic)

    client.on_connect = on_connect
    client.on_disconnect = on_disconnect
    client.on_message = on_message

    log("broker %s, sensor directory %s" % (redact(url), directory))
    client.connect_async(host, port, keepalive=60)
    # Retries the first connection too, with the back-off set above.
    client.loop_forever(retry_first_connection=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
