#!/usr/bin/python3
"""Reads an XLSX file with openpyxl and prints it as JSON, for the tests of the writers:
{"sheets": [{"name": ..., "rows": [[{"v": value, "t": data_type} or null, ...], ...]}]}.
Exits 1 with the reader's complaint on stderr when the file does not open."""
import json
import sys

import openpyxl


def main(path):
    try:
        wb = openpyxl.load_workbook(path)
    except Exception as e:  # any refusal of the reader is the finding
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        return 1
    out = {"sheets": []}
    for ws in wb.worksheets:
        rows = []
        for row in ws.iter_rows():
            rows.append([None if c.value is None else {"v": c.value, "t": c.data_type} for c in row])
        out["sheets"].append({"name": ws.title, "rows": rows})
    json.dump(out, sys.stdout, ensure_ascii=False, default=str)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
