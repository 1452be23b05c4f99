"""Reads a workbook back as a spreadsheet program would and prints what it found as JSON.

Every part is checked with xmllint; the workbook is opened with openpyxl. Used by the
xlsx_lite tests as the outside oracle.
"""
import json
import subprocess
import sys
import tempfile
import zipfile


def cell(v):
    if v is None:
        return None
    if isinstance(v, bool):
        return ["b", v]
    if isinstance(v, int):
        return ["i", v]
    if isinstance(v, float):
        return ["f", repr(v)]
    if hasattr(v, "isoformat"):
        return ["d", v.isoformat()]
    return ["s", v]


def main(path, max_rows):
    out = {"entries": [], "xml_errors": []}
    with zipfile.ZipFile(path) as z, tempfile.TemporaryDirectory() as tmp:
        if z.testzip() is not None:
            out["xml_errors"].append("bad CRC")
        for info in z.infolist():
            out["entries"].append({"name": info.filename, "method": info.compress_type,
                                   "time": list(info.date_time)})
            data = z.read(info)
            part = tmp + "/part.xml"
            with open(part, "wb") as f:
                f.write(data)
            r = subprocess.run(["xmllint", "--noout", part], capture_output=True, text=True)
            if r.returncode != 0:
                out["xml_errors"].append(info.filename + ": " + r.stderr.strip())
            if data.startswith(b"\xef\xbb\xbf"):
                out["xml_errors"].append(info.filename + ": byte order mark")
    if max_rows < 0:  # container only
        print(json.dumps(out))
        return
    import openpyxl
    wb = openpyxl.load_workbook(path, read_only=max_rows == 0)
    out["creator"] = wb.properties.creator
    out["created"] = wb.properties.created.isoformat() if wb.properties.created else None
    out["sheets"] = []
    for ws in wb.worksheets:
        s = {"name": ws.title}
        if max_rows == 0:  # big sheet: count rows, keep the last
            n, last = 0, None
            for row in ws.iter_rows(values_only=True):
                n, last = n + 1, row
            s["row_count"] = n
            s["last_row"] = [cell(v) for v in last] if last else []
        else:
            s["rows"] = [[cell(v) for v in row] for row in ws.iter_rows(values_only=True)]
            s["freeze"] = ws.freeze_panes
            s["filter"] = ws.auto_filter.ref
            s["widths"] = {k: d.width for k, d in sorted(ws.column_dimensions.items())
                           if d.customWidth}
            s["styles"] = {c.coordinate: [c.font.b, c.fill.fgColor.rgb, c.number_format]
                           for row in ws.iter_rows() for c in row if c.value is not None}
        out["sheets"].append(s)
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1)
