#!/usr/bin/python3
"""The Camtrap DP validator accepts the official example and refuses each kind of fault.

Usage: camtrapdp_validate_test.py SHARED_DIR
"""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import camtrapdp_validate as v  # noqa: E402

SHARED = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../../shared/camtrap-dp-1.0.2")
EXAMPLE = os.path.join(SHARED, "example")


class Validator(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        for f in os.listdir(EXAMPLE):
            shutil.copy(os.path.join(EXAMPLE, f), self.dir)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def edit_csv(self, name, old, new, count=1):
        path = os.path.join(self.dir, name)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(old, text)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new, count))

    def edit_descriptor(self, change):
        path = os.path.join(self.dir, "datapackage.json")
        with open(path, encoding="utf-8") as f:
            d = json.load(f)
        change(d)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(d, f)

    def faults(self):
        faults, _, _ = v.validate(SHARED, self.dir)
        return faults

    def assertFault(self, part):
        faults = self.faults()
        self.assertTrue(any(part in f for f in faults), f"no fault with {part!r} in {faults[:5]}")

    def test_official_example_is_valid(self):
        faults, counts, _ = v.validate(SHARED, EXAMPLE)
        self.assertEqual(faults, [])
        self.assertEqual(counts, {"deployments": 4, "media": 423, "observations": 549})

    def test_zip_reads_like_directory(self):
        archive = shutil.make_archive(os.path.join(self.dir, "pkg"), "zip", EXAMPLE)
        faults, counts, _ = v.validate(SHARED, archive)
        self.assertEqual(faults, [])
        self.assertEqual(counts["media"], 423)

    def test_enum(self):
        self.edit_csv("observations.csv", ",event,animal,", ",event,animalia,")
        self.assertFault("observationType: 'animalia' not in")

    def test_required(self):
        self.edit_csv("deployments.csv", "00a2c20d,e254a13c,B_HS_val 2_processiepark,51.496,", "00a2c20d,e254a13c,B_HS_val 2_processiepark,,")
        self.assertFault("latitude is required")

    def test_datetime_format(self):
        self.edit_csv("media.csv", "2020-05-30T04:57:37+02:00", "2020-05-30 04:57:37")
        self.assertFault("timestamp: '2020-05-30 04:57:37' is not a datetime")

    def test_pattern(self):
        self.edit_csv("media.csv", "image/jpeg", "jpeg")
        self.assertFault("fileMediatype: 'jpeg' does not match")

    def test_minimum(self):
        self.edit_csv("observations.csv", ",Anas platyrhynchos,1,", ",Anas platyrhynchos,0,")
        self.assertFault("count: 0 below 1")

    def test_integer(self):
        self.edit_csv("observations.csv", ",Anas platyrhynchos,1,", ",Anas platyrhynchos,1.5,")
        self.assertFault("is not a integer")

    def test_boolean(self):
        self.edit_csv("media.csv", ",true,20200709093328-RCNX0001.JPG", ",yes,20200709093328-RCNX0001.JPG")
        self.assertFault("filePublic: 'yes' is not a boolean")

    def test_unique_key(self):
        self.edit_csv("media.csv", "401386c7,00a2c20d", "07840dcc,00a2c20d")
        self.assertFault("mediaID '07840dcc' repeats")

    def test_foreign_key_media_to_deployments(self):
        self.edit_csv("media.csv", "401386c7,00a2c20d", "401386c7,ffffffff")
        self.assertFault("media:3: deploymentID 'ffffffff' not in deployments")

    def test_foreign_key_observations_to_media(self):
        self.edit_csv("observations.csv", "07840dcc_1,00a2c20d,07840dcc,", "07840dcc_1,00a2c20d,deadbeef,")
        self.assertFault("mediaID 'deadbeef' not in media")

    def test_header_order(self):
        self.edit_csv("media.csv", "mediaID,deploymentID,", "deploymentID,mediaID,")
        self.assertFault("media.csv: header")

    def test_descriptor_profile(self):
        self.edit_descriptor(lambda d: d.pop("project"))
        self.assertFault("'project' is a required property")
        self.setUp()
        self.edit_descriptor(lambda d: d["contributors"][0].update(role="boss"))
        self.assertFault("contributors/0/role")

    def test_spatial(self):
        self.edit_descriptor(lambda d: d["spatial"]["coordinates"][0].pop())
        self.assertFault("spatial: a Polygon ring is not a closed")


if __name__ == "__main__":
    unittest.main()
