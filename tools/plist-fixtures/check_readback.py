#!/usr/bin/env python3
"""Reads DIR/NAME.xml, written by our XML writer, with plistlib and compares each with the
case of that name in cases.py. Every case must be present. Exit status 0 when all match.

Usage: check_readback.py DIR
"""
import pathlib
import plistlib
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from cases import CASES, as_xml_reads_it, same  # noqa: E402


def main():
    folder = pathlib.Path(sys.argv[1])
    failures = 0
    for name, (value, _) in CASES.items():
        path = folder / (name + ".xml")
        try:
            got = plistlib.loads(path.read_bytes())
        except Exception as e:  # a file plistlib cannot read is a failure, whatever the cause
            print(f"{name}: plistlib could not read it: {e!r}")
            failures += 1
            continue
        expected = as_xml_reads_it(value)
        if not same(got, expected):
            print(f"{name}: read back {got!r}, expected {expected!r}")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
