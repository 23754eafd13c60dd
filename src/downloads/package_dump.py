#!/usr/bin/python3
"""Reads a download package (a ZIP archive) or a single workbook with real readers and prints
it as JSON, for the download tests:

  {"entries": [{"name": ..., "size": ..., "md5": ..., "sheets": [...]}]}   for a .zip
  {"sheets": [{"name": ..., "rows": [[cell, ...], ...]}]}                  for a .xlsx

Every archive entry is read in full, so a bad CRC fails. Workbook entries (names ending in
.xlsx) also carry their sheets; a cell is null (empty) or {"v": text of the value, "t": the
reader's data type}. Exits 1 with the reader's complaint on stderr when a file does not open."""
import hashlib
import io
import json
import sys
import zipfile

import openpyxl


def sheets(data):
    wb = openpyxl.load_workbook(io.BytesIO(data))
    out = []
    for ws in wb.worksheets:
        rows = []
        for row in ws.iter_rows():
            rows.append([None if c.value is None else {"v": str(c.value), "t": c.data_type} for c in row])
        out.append({"name": ws.title, "rows": rows})
    return out


def main(path):
    try:
        if path.endswith(".xlsx"):
            with open(path, "rb") as f:
                out = {"sheets": sheets(f.read())}
        else:
            entries = []
            with zipfile.ZipFile(path) as z:
                for info in z.infolist():
                    data = z.read(info)
                    e = {"name": info.filename, "size": len(data), "md5": hashlib.md5(data).hexdigest(),
                         "deflated": info.compress_type == zipfile.ZIP_DEFLATED}
                    if info.filename.endswith(".xlsx"):
                        e["sheets"] = sheets(data)
                    entries.append(e)
            out = {"entries": entries}
    except Exception as e:  # any refusal of a reader is the finding
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        return 1
    json.dump(out, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
