#!/usr/bin/env python3
"""Names every file that includes the gateway life-cycle's steps from outside the life-cycle.

The steps (src/commands/runtime/: starting and stopping the server of this process, the folder's
gateway lock, the background gateway) are combined only by the life-cycle itself: the files of
src/commands/runtime/, src/commands/gateway_lifecycle.cpp, and src/commands/runtime.cpp (which
hands them to the watchdog). Every other file under src/ starts and stops the gateway through
gateway_lifecycle's policies. Tests (tests/) drive the steps directly and are not checked.

Usage: lifecycle_steps.py <source root>. Exits 1 and names each includer out of place.
"""

import re
import sys
from pathlib import PurePosixPath

sys.dont_write_bytecode = True  # the source tree stays as it is
import layout_check  # noqa: E402

STEPS = PurePosixPath("src/commands/runtime")
OWNERS = (PurePosixPath("src/commands/gateway_lifecycle.cpp"), PurePosixPath("src/commands/runtime.cpp"))
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.MULTILINE)


def normal(path):
    """`path` with "." and ".." folded (no file system access)."""
    parts = []
    for part in path.parts:
        if part == "..":
            if parts:
                parts.pop()
        elif part != ".":
            parts.append(part)
    return PurePosixPath(*parts) if parts else PurePosixPath(".")


def reaches_steps(name, includer):
    """Whether the include `name`, written in the file `includer` (relative to the root), is one
    of the steps' files: looked up from src/ and from the includer's own folder."""
    for base in (PurePosixPath("src"), includer.parent):
        target = normal(base / name)
        if target.parent == STEPS or STEPS in target.parents:
            return True
    return False


def allowed(includer):
    return includer in OWNERS or includer.parent == STEPS or STEPS in includer.parents


def out_of_place(files):
    """`files`: (path relative to the root, text). The lines naming each includer out of place."""
    found = []
    for path, text in files:
        if allowed(path):
            continue
        for match in INCLUDE.finditer(text):
            if reaches_steps(match.group(1), path):
                line = text.count("\n", 0, match.start()) + 1
                found.append(f"{path}:{line}: includes {match.group(1)}; start and stop the gateway "
                             "through commands/gateway_lifecycle.hpp instead")
    return found


def self_test():
    cases = [
        # (includer, include, named)
        ("src/cli/serve_command.cpp", "commands/runtime/gateway_steps.hpp", True),
        ("src/commands/settings_commands.cpp", "runtime/gateway_steps.hpp", True),
        ("src/desktop/tray_actions.cpp", "../commands/runtime/gateway_steps.hpp", True),
        ("src/commands/gateway_lifecycle.cpp", "commands/runtime/gateway_steps.hpp", False),
        ("src/commands/runtime.cpp", "commands/runtime/gateway_steps.hpp", False),
        ("src/commands/runtime/gateway_steps.cpp", "commands/runtime/gateway_steps.hpp", False),
        ("src/cli/serve_command.cpp", "commands/runtime.hpp", False),
        ("src/cli/serve_command.cpp", "commands/gateway_lifecycle.hpp", False),
    ]
    ok = True
    for includer, name, named in cases:
        got = bool(out_of_place([(PurePosixPath(includer), f'#include "{name}"\n')]))
        if got != named:
            print(f"self-test: {includer} including {name}: named={got}, expected {named}")
            ok = False
    return ok


def check(root, _options):
    files = [(rel, path.read_text(errors="replace")) for rel, path in layout_check.source_files(root)]
    found = out_of_place(files)
    return (found, f"{len(found)} include(s) of the life-cycle's steps from outside the life-cycle",
            f"{len(files)} files; the life-cycle's steps are included by its own files only")


if __name__ == "__main__":
    sys.exit(layout_check.run(__doc__, self_test, check))
