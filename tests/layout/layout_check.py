"""What the layout checks beside this file share: the source files they read and their command line.

A check runs as `<check>.py <source root> [options]`: its own cases first (a check that gets them
wrong proves nothing of the tree), then the check over the root's src/ tree, which prints a line per
place out of order and a last line that sums up. It exits 1 when a case or a place is wrong, 2 when
no root is given.
"""

import sys
from pathlib import Path, PurePosixPath

SOURCE_SUFFIXES = frozenset({".cpp", ".hpp", ".h", ".cc", ".ipp"})


def source_files(root):
    """The source files under `root`/src, in path order: (path relative to the root, full path)."""
    return [
        (PurePosixPath(path.relative_to(root).as_posix()), path)
        for path in sorted((root / "src").rglob("*"))
        if path.is_file() and path.suffix in SOURCE_SUFFIXES
    ]


def run(doc, self_test, check):
    """The command line of a check. `self_test()` says whether the check's own cases hold;
    `check(root, options)` gives the lines naming each place out of order, the summing-up when there
    are any, and the one when there are none."""
    if len(sys.argv) < 2:
        print(doc)
        return 2
    if not self_test():
        return 1
    found, failed, passed = check(Path(sys.argv[1]).resolve(), sys.argv[2:])
    for line in found:
        print(line)
    print(failed if found else passed)
    return 1 if found else 0
