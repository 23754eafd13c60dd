#!/usr/bin/env python3
"""Unit tests of mqttclient.py's client id: the broker keeps a persistent session per id, so
the id an installation connects with decides which queued messages it gets."""

import os
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mqttclient  # noqa: E402


class ClientId(unittest.TestCase):
    def id_with(self, env_value, directory, host="field-01"):
        env = {k: v for k, v in os.environ.items() if k != "RANVEL_MQTT_CLIENT_ID"}
        if env_value is not None:
            env["RANVEL_MQTT_CLIENT_ID"] = env_value
        with mock.patch.dict(os.environ, env, clear=True), \
                mock.patch.object(mqttclient.socket, "gethostname", return_value=host):
            return mqttclient.client_id_for(directory)

    def test_configured_id_is_used_on_every_host(self):
        for host in ("field-01", "field-02"):
            with self.subTest(host=host):
                self.assertEqual(self.id_with(" ranvel-reserve-a\n", "/srv/ranvel/sensor", host),
                                 "ranvel-reserve-a")

    def test_without_one_the_id_installations_already_use(self):
        # The id a single instance has always connected with: changing it would leave the
        # messages queued in its broker session unread after an upgrade.
        for given in (None, "", "  "):
            with self.subTest(given=given):
                self.assertEqual(self.id_with(given, "/srv/ranvel/sensor"), "ranvel-sensor-15b23bf3b9ed")
        # Per host and per directory, and the same for a directory reached through a link.
        self.assertNotEqual(self.id_with(None, "/srv/ranvel/sensor", "field-02"), "ranvel-sensor-15b23bf3b9ed")
        with tempfile.TemporaryDirectory() as tmp:
            real = os.path.join(tmp, "sensor")
            os.mkdir(real)
            link = os.path.join(tmp, "link")
            os.symlink(real, link)
            self.assertEqual(self.id_with(None, link), self.id_with(None, real))
            self.assertNotEqual(self.id_with(None, real), self.id_with(None, "/srv/ranvel/sensor"))


if __name__ == "__main__":
    unittest.main()
