#!/usr/bin/env python3
"""MQTT client of the ranvel sensor road.

Subscribes to the sensor topics of four segments whose second segment is "up" or "offline"
(+/up/+/+ and +/offline/+/+) and writes every message into the sensor directory as one file
holding "<topic> <payload>". Each file is written under a temporary name that does not end in
".meta", flushed to disk, and then renamed to a unique "*.meta" name, so ranvel never sees a
half-written file and a file it sees survives a power cut. Names sort in arrival order.

A payload that is JSON is written re-encoded as compact JSON with every blank inside a text
escaped as \\u0020: the same value, with no blank that would end the payload in the file.

The session is persistent: a fixed client id, clean_session off and QoS 1 subscriptions, so
the broker keeps the messages published while the client (or ranvel) is down and delivers
them when it is back. A message is acknowledged only once its file is in place.

ranvel starts it as "python3 <config dir>/mqttclient.py" and passes in the environment:
  RANVEL_MQTT_URL        broker, tcp://[user[:password]@]host[:port] (mqtt:// is accepted too)
  RANVEL_SENSOR_DIR      directory the message files go to
  RANVEL_MQTT_CLIENT_ID  optional client id; by default one derived from the host name and
                         the sensor directory, the same at every start
It reconnects with back-off when the broker goes away, logs to standard error (never the
broker password), and exits when its parent process is gone.
"""

import hashlib
import json
import os
import signal
import socket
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


def compact_payload(payload):
    """The payload as compact JSON without blanks, or unchanged when it is not JSON.

    Compact JSON has no whitespace outside texts, so every blank left is inside a text and
    may be written as the escape \\u0020, which decodes to the same text."""
    try:
        value = json.loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return payload  # not JSON: ranvel stores nothing from it, as from the original
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=True)
    return text.replace(" ", "\\u0020").encode("utf-8")


class FileWriter:
    """Writes message files; one instance, called from the network thread only."""

    def __init__(self, directory):
        self.directory = directory
        self.seq = 0

    def write(self, topic, payload):
        """Returns the final path, or None when the message cannot be put in the file format.
        Raises OSError when the file cannot be written; no partial *.meta file is left."""
        if " " in topic:
            return None  # the file holds topic and payload separated by the first blank
        self.seq += 1
        unique = "%020d-%08d-%s" % (time.time_ns(), self.seq, uuid.uuid4().hex[:8])
        tmp = os.path.join(self.directory, ".%s.part" % unique)
        final = os.path.join(self.directory, "%s.meta" % unique)
        try:
            with open(tmp, "wb") as f:
                f.write(topic.encode("utf-8") + b" " + compact_payload(payload))
                f.flush()
                os.fsync(f.fileno())
            os.rename(tmp, final)
        except OSError:
            try:
                os.unlink(tmp)
            except OSError:
                pass
            raise
        fd = os.open(self.directory, os.O_RDONLY)
        try:
            os.fsync(fd)  # the rename itself survives a power cut
        finally:
            os.close(fd)
        return final

    def write_until_done(self, topic, payload):
        """Retries a failed write (disk full, directory gone) with back-off until it succeeds:
        the message is acknowledged to the broker only after this returns, so it is never
        lost in between (the broker redelivers it if the connection drops meanwhile)."""
        delay = MIN_BACKOFF
        while True:
            try:
                return self.write(topic, payload)
            except OSError as e:
                log("cannot write message of %s: %s; retrying in %d s" % (topic, e, delay))
                time.sleep(delay)
                delay = min(delay * 2, MAX_BACKOFF)


def watch_parent(parent):
    """Ends the process once the parent that started it is gone."""
    while True:
        if os.getppid() != parent:
            log("parent process gone, exiting")
            os._exit(0)
        time.sleep(1)


def client_id_for(directory):
    """RANVEL_MQTT_CLIENT_ID, or an id that stays the same across restarts of one
    installation (host name and sensor directory), so the broker resumes its session."""
    given = os.environ.get("RANVEL_MQTT_CLIENT_ID", "").strip()
    if given:
        return given
    where = "%s:%s" % (socket.gethostname(), os.path.realpath(directory))
    return "ranvel-sensor-" + hashlib.sha1(where.encode("utf-8")).hexdigest()[:12]


def make_client(client_id):
    if hasattr(mqtt, "CallbackAPIVersion"):  # paho-mqtt 2.x
        return mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, client_id=client_id, clean_session=False)
    return mqtt.Client(client_id=client_id, clean_session=False)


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
    client_id = client_id_for(directory)
    client = make_client(client_id)
    if user is not None:
        client.username_pw_set(user, password)
    client.reconnect_delay_set(min_delay=MIN_BACKOFF, max_delay=MAX_BACKOFF)

    def on_connect(c, userdata, flags, rc):
        if rc != 0:
            log("connection refused by %s:%d (code %s)" % (host, port, rc))
            return
        log("connected to %s:%d as %s (session present: %s)"
            % (host, port, client_id, bool(flags.get("session present"))))
        if not flags.get("session present"):
            # A resumed session keeps its subscriptions; subscribing again would make the
            # broker resend every retained message, stored again as new readings.
            c.subscribe([(t, 1) for t in TOPICS])

    def on_disconnect(c, userdata, rc):
        if rc != 0:
            log("disconnected from %s:%d (code %s); reconnecting" % (host, port, rc))

    def on_message(c, userdata, msg):
        # QoS 1: the client library acknowledges the message when this returns.
        path = writer.write_until_done(msg.topic, msg.payload)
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
