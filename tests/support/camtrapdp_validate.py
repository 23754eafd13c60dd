#!/usr/bin/python3
"""Validates a Camtrap DP 1.0.2 package offline against the official files.

Usage: camtrapdp_validate.py SHARED_DIR PACKAGE
  SHARED_DIR  the directory of the official files (camtrap-dp-profile.json, the three table
              schemas, the two Frictionless profiles)
  PACKAGE     a package directory or a .zip holding datapackage.json and the CSV files

Checks: datapackage.json against the profile (JSON Schema draft 4, every $ref URL resolved to
its local file, nothing fetched); each resource's CSV has the header of its Table Schema in
order, and every cell its field's type, format and constraints (required, unique, enum,
pattern, minimum, maximum); primary keys unique; foreign keys resolve (media->deployments,
observations->deployments, observations->media where mediaID is set). Prints the row counts
as one JSON line ({"deployments": n, "media": n, "observations": n}) and exits 0 when the
package is valid; otherwise prints each fault on stderr and exits 1.
"""
import csv
import datetime
import io
import json
import os
import re
import sys
import zipfile

import jsonschema

URLS = {
    "https://raw.githubusercontent.com/tdwg/camtrap-dp/1.0.2/camtrap-dp-profile.json": "camtrap-dp-profile.json",
    "https://raw.githubusercontent.com/tdwg/camtrap-dp/1.0.2/deployments-table-schema.json": "deployments-table-schema.json",
    "https://raw.githubusercontent.com/tdwg/camtrap-dp/1.0.2/media-table-schema.json": "media-table-schema.json",
    "https://raw.githubusercontent.com/tdwg/camtrap-dp/1.0.2/observations-table-schema.json": "observations-table-schema.json",
    "https://specs.frictionlessdata.io/schemas/data-package.json": "frictionless-data-package-1.0.json",
    "https://specs.frictionlessdata.io/schemas/table-schema.json": "frictionless-table-schema-1.0.json",
}
# Referred to by the profile but not among the official files: no schema of it is at hand
# offline, so the profile's $ref to it accepts anything and check_spatial below checks the
# bounding box itself.
GEOJSON_URL = "http://json.schemastore.org/geojson.json"
TRUE = {"true", "True", "TRUE", "1"}
FALSE = {"false", "False", "FALSE", "0"}


class Package:
    def __init__(self, path):
        self.zip = zipfile.ZipFile(path) if zipfile.is_zipfile(path) else None
        self.dir = None if self.zip else path

    def read(self, name):
        if self.zip:
            return self.zip.read(name).decode("utf-8")
        with open(os.path.join(self.dir, name), encoding="utf-8") as f:
            return f.read()


def load_local(shared, url):
    if url not in URLS:
        raise KeyError(f"no local file for {url}")
    with open(os.path.join(shared, URLS[url]), encoding="utf-8") as f:
        return json.load(f)


class OfflineResolver(jsonschema.RefResolver):
    def resolve_remote(self, uri):
        if uri == GEOJSON_URL:
            return {}
        raise jsonschema.exceptions.RefResolutionError(f"{uri}: not available offline")


def check_spatial(spatial, faults):
    """A GeoJSON Polygon (or Point) with WGS84 positions; a Polygon's rings are closed."""
    def position(p):
        return (isinstance(p, list) and len(p) >= 2 and all(isinstance(x, (int, float)) for x in p)
                and -180 <= p[0] <= 180 and -90 <= p[1] <= 90)
    if not isinstance(spatial, dict):
        faults.append("datapackage.json: spatial is not a GeoJSON object")
    elif spatial.get("type") == "Point":
        if not position(spatial.get("coordinates")):
            faults.append("datapackage.json: spatial: bad Point")
    elif spatial.get("type") == "Polygon":
        rings = spatial.get("coordinates")
        if not isinstance(rings, list) or not rings:
            faults.append("datapackage.json: spatial: Polygon without rings")
            return
        for ring in rings:
            if not isinstance(ring, list) or len(ring) < 4 or not all(position(p) for p in ring) or ring[0] != ring[-1]:
                faults.append("datapackage.json: spatial: a Polygon ring is not a closed list of positions")
    else:
        faults.append(f"datapackage.json: spatial: type {spatial.get('type')!r} not checked by this validator")


def check_cell(field, raw, missing, faults, where):
    """The cell's value (None when missing) after checking type, format and constraints."""
    c = field.get("constraints", {})
    name = field["name"]
    if raw in missing:
        if c.get("required"):
            faults.append(f"{where}: {name} is required")
        return None
    t = field.get("type", "string")
    value = raw
    try:
        if t == "number":
            value = float(raw)
            if value != value or value in (float("inf"), float("-inf")):
                raise ValueError
        elif t == "integer":
            if not re.fullmatch(r"[+-]?\d+", raw):
                raise ValueError
            value = int(raw)
        elif t == "boolean":
            if raw in TRUE:
                value = True
            elif raw in FALSE:
                value = False
            else:
                raise ValueError
        elif t == "datetime":
            fmt = field.get("format", "default")
            if fmt in ("default", "any"):
                value = datetime.datetime.fromisoformat(raw.replace("Z", "+00:00"))
            else:
                value = datetime.datetime.strptime(raw, fmt)
        elif t == "any" or t == "string":
            value = raw
        else:
            faults.append(f"{where}: {name}: type {t} not handled by this validator")
            return None
    except ValueError:
        faults.append(f"{where}: {name}: {raw!r} is not a {t}" + (f" ({field.get('format')})" if t == "datetime" else ""))
        return None
    if "enum" in c and raw not in c["enum"] and value not in c["enum"]:
        faults.append(f"{where}: {name}: {raw!r} not in {c['enum']}")
    if "pattern" in c and not re.fullmatch(c["pattern"], raw):
        faults.append(f"{where}: {name}: {raw!r} does not match {c['pattern']}")
    if "minimum" in c and value < c["minimum"]:
        faults.append(f"{where}: {name}: {raw} below {c['minimum']}")
    if "maximum" in c and value > c["maximum"]:
        faults.append(f"{where}: {name}: {raw} above {c['maximum']}")
    return value


def validate(shared, package_path):
    faults = []
    pkg = Package(package_path)
    descriptor = json.loads(pkg.read("datapackage.json"))

    profile = load_local(shared, descriptor.get("profile", ""))
    store = {url: load_local(shared, url) for url in URLS}
    resolver = OfflineResolver(base_uri="", referrer=profile, store=store)
    validator = jsonschema.Draft4Validator(profile, resolver=resolver, format_checker=jsonschema.FormatChecker())
    for e in validator.iter_errors(descriptor):
        faults.append("datapackage.json: " + "/".join(str(p) for p in e.absolute_path) + ": " + e.message[:300])
    check_spatial(descriptor.get("spatial"), faults)

    tables, schemas = {}, {}
    for res in descriptor.get("resources", []):
        if res.get("name") not in ("deployments", "media", "observations"):
            continue
        schema = load_local(shared, res["schema"]) if isinstance(res.get("schema"), str) else res["schema"]
        schemas[res["name"]] = schema
        missing = set(schema.get("missingValues", [""]))
        text = pkg.read(res["path"])
        rows = list(csv.reader(io.StringIO(text, newline="")))
        names = [f["name"] for f in schema["fields"]]
        if not rows or rows[0] != names:
            faults.append(f"{res['path']}: header {rows[0] if rows else None} is not {names}")
            tables[res["name"]] = []
            continue
        records = []
        for n, row in enumerate(rows[1:], start=2):
            where = f"{res['path']}:{n}"
            if len(row) != len(names):
                faults.append(f"{where}: {len(row)} cells, {len(names)} expected")
                continue
            rec = {}
            for field, raw in zip(schema["fields"], row):
                rec[field["name"]] = check_cell(field, raw, missing, faults, where)
            records.append((n, rec))
        for field in schema["fields"]:
            if field.get("constraints", {}).get("unique"):
                seen = {}
                for n, rec in records:
                    v = rec[field["name"]]
                    if v is None:
                        continue
                    if v in seen:
                        faults.append(f"{res['path']}:{n}: {field['name']} {v!r} repeats line {seen[v]}")
                    seen[v] = n
        pk = schema.get("primaryKey")
        if pk:
            keys = [pk] if isinstance(pk, str) else pk
            seen = set()
            for n, rec in records:
                k = tuple(rec[x] for x in keys)
                if k in seen:
                    faults.append(f"{res['path']}:{n}: primary key {k} repeated")
                seen.add(k)
        tables[res["name"]] = records

    for name, schema in schemas.items():
        for fk in schema.get("foreignKeys", []):
            ref = fk["reference"]
            target = {rec[ref["fields"]] for _, rec in tables.get(ref["resource"], [])}
            for n, rec in tables.get(name, []):
                v = rec[fk["fields"]]
                if v is not None and v not in target:
                    faults.append(f"{name}:{n}: {fk['fields']} {v!r} not in {ref['resource']}")
    counts = {k: len(tables.get(k, [])) for k in ("deployments", "media", "observations")}
    return faults, counts, descriptor


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    faults, counts, _ = validate(sys.argv[1], sys.argv[2])
    for f in faults[:200]:
        print(f, file=sys.stderr)
    print(json.dumps(counts))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
