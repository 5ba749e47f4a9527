#!/usr/bin/env python3
"""The library holds the parameter-set names only as salted digests.

Usage: set_names_test.py <liborvandel.so> <parameter_definitions>

No set name of the definitions appears in the library's bytes as a word of
its own (not part of a longer run of letters, digits, '_' and '-'). "none" is
the one set name the setter holds in plain text.
"""

import re
import sys
import unittest

LIBRARY = ""
DEFINITIONS = ""


def set_names():
    """The names of the sets of the definitions, "set NAME" lines."""
    with open(DEFINITIONS, encoding="utf-8") as handle:
        return re.findall(r"^set ([a-z0-9-]+)\s*$", handle.read(), re.MULTILINE)


class LibraryBytes(unittest.TestCase):
    def test_no_set_name_in_plain_text(self):
        names = set_names()
        self.assertIn("offline-mapping", names)
        with open(LIBRARY, "rb") as handle:
            words = set(re.findall(rb"[A-Za-z0-9_-]+", handle.read()))
        self.assertEqual([name for name in names if name.encode() in words], [])


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    LIBRARY, DEFINITIONS = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
