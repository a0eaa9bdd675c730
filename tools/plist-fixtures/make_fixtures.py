#!/usr/bin/env python3
"""Writes the property-list fixtures of the unit tests with Python's plistlib.

Usage: make_fixtures.py [OUTPUT_DIR]   (default: tests/unit/data/plist)
Files: NAME.xml and NAME.bplist for each case in cases.py that the format can carry.
"""
import pathlib
import plistlib
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from cases import CASES  # noqa: E402

FORMATS = {"xml": (plistlib.FMT_XML, ".xml"), "binary": (plistlib.FMT_BINARY, ".bplist")}


def main():
    root = pathlib.Path(__file__).resolve().parents[2]
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root / "tests/unit/data/plist"
    out.mkdir(parents=True, exist_ok=True)
    for name, (value, formats) in CASES.items():
        for f in formats:
            fmt, suffix = FORMATS[f]
            (out / (name + suffix)).write_bytes(plistlib.dumps(value, fmt=fmt, sort_keys=False))


if __name__ == "__main__":
    main()
