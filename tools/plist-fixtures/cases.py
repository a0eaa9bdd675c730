"""Property-list values that tests/unit/plist_fixtures_test.cpp also builds by hand.

Python's plistlib is the independent implementation: make_fixtures.py has it write these
values, and check_readback.py has it read back what our XML writer made of them.
A case's formats say which files plistlib can write for it (its XML writer has no UID).
"""
import datetime
import math
import plistlib

CASES = {
    "request": (
        {"Label": "trovia", "Request": "StartSession", "HostID": "H", "SystemBUID": "B"},
        ("xml", "binary"),
    ),
    "integers": (
        [0, 1, -1, 255, 256, 65535, 65536, 2**31 - 1, 2**32 - 1, 2**32,
         2**63 - 1, -(2**63), 2**63, 2**64 - 1],
        ("xml", "binary"),
    ),
    # No -0.0: plistlib's binary writer shares equal objects, and -0.0 == 0.0 in Python.
    "reals": (
        [0.0, 0.1, -1.5, 1.0, 1e300, 5e-324, math.inf, -math.inf, math.nan],
        ("xml", "binary"),
    ),
    "strings": (
        ["", "plain", "a<b&c>d", "h\u00e9llo w\u00f6rld", "\u65e5\u672c\u8a9e",
         "emoji \U0001F600", "tab\tnewline\n", "  spaces  ", "x" * 300],
        ("xml", "binary"),
    ),
    "data": (
        [b"", b"\x00\x01\x02", bytes(range(256))],
        ("xml", "binary"),
    ),
    "dates": (
        [datetime.datetime(2001, 1, 1), datetime.datetime(1970, 1, 1),
         datetime.datetime(2026, 12, 16, 9, 23, 21), datetime.datetime(1, 1, 1),
         datetime.datetime(9999, 12, 31, 23, 59, 59)],
        ("xml", "binary"),
    ),
    "nested": (
        {"outer": {"list": [1, {"inner": True, "also": False}, []], "empty": {}},
         "after": "x"},
        ("xml", "binary"),
    ),
    "key_order": ({"z": 1, "a": 2, "m": 3}, ("xml", "binary")),
    # More than 255 objects: references two bytes wide.
    "long_array": (list(range(300)), ("xml", "binary")),
    "uids": ([plistlib.UID(0), plistlib.UID(300), plistlib.UID(2**40)], ("binary",)),
}


def as_xml_reads_it(value):
    """plistlib reads Apple's XML spelling of a UID as a plain one-entry dictionary."""
    if isinstance(value, plistlib.UID):
        return {"CF$UID": value.data}
    if isinstance(value, list):
        return [as_xml_reads_it(v) for v in value]
    if isinstance(value, dict):
        return {k: as_xml_reads_it(v) for k, v in value.items()}
    return value


def same(a, b):
    """Equality that also tells NaN, -0.0, key order and bool from int apart."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b
