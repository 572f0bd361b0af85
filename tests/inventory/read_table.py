"""Prints the rows of a CSV or XLSX export as JSON, for the read route tests to compare with the
JSON answer: one object per row keyed by the header row, numbers as numbers, empty cells null.

Usage: read_table.py csv|xlsx FILE
"""
import csv
import json
import sys


def number_or_text(text):
    if text == "":
        return None
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    header = rows[0]
    # Texts that look like numbers stay texts: the header says which columns hold numbers.
    texts = {"Group", "Name"}
    return [{k: (v or None) if k in texts else number_or_text(v) for k, v in zip(header, r)}
            for r in rows[1:]]


def read_xlsx(path):
    import openpyxl

    with open(path, "rb") as f:
        sheet = openpyxl.load_workbook(f, read_only=True).worksheets[0]
        rows = list(sheet.iter_rows(values_only=True))
    header = rows[0]
    return [dict(zip(header, r)) for r in rows[1:]]


if __name__ == "__main__":
    form, path = sys.argv[1], sys.argv[2]
    print(json.dumps(read_csv(path) if form == "csv" else read_xlsx(path)))
