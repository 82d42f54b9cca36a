#!/usr/bin/env python3
"""Lists every source file under src/ whose own definitions sit in another folder's namespace.

A file in src/<top>/ belongs in `vorn::<top>`; a file in src/<top>/<sub>/ in `vorn::<top>` or
`vorn::<top>::<sub>`. Namespaces nested inside those are the file's own (`detail`, `test_hooks`)
unless they carry the name of another sub-folder of src/<top>/. A block of another namespace is
fine when it only declares what lives elsewhere (`class X;`, `extern ...;`) or specialises a
template of that namespace (`template <> struct Schema<...>`, with the helpers it needs).
Program entry points (`main`) stay in the global namespace.

Usage: namespaces.py <source root> [--list-exempt]. Exits 1 and names each file when any is out of
place.
"""

import re
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # the source tree stays as it is
import layout_check  # noqa: E402

# Folders whose files are still moving into their own namespace.
EXEMPT = ()

TOKEN = re.compile(r"[A-Za-z_][A-Za-z0-9_]*|::|[{}();<>=:,]|[^\sA-Za-z0-9_]")


def strip(text):
    """Drops comments, string and character literals and preprocessor lines."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    i += 1
                i += 1
            continue
        if c == "\n":
            out.append(c)
            line_start = True
            i += 1
            continue
        if c in " \t":
            out.append(c)
            i += 1
            continue
        line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
            continue
        raw = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', text[i:])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            close = ")" + raw.group(1) + '"'
            end = text.find(close, i + raw.end())
            i = n if end < 0 else end + len(close)
            out.append('""')
            continue
        if c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                # A digit separator (1'000).
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append('""')
            continue
        out.append(c)
        i += 1
    return "".join(out)


class Block:
    def __init__(self, name):
        self.name = name  # the full namespace, "" for the global one
        self.statements = []  # lists of tokens, one per declaration or definition
        self.children = []


def parse(tokens):
    """Splits the tokens into namespace blocks and their statements."""
    root = Block("")
    pos = 0

    def skip_block(p):
        depth = 0
        while p < len(tokens):
            if tokens[p] == "{":
                depth += 1
            elif tokens[p] == "}":
                depth -= 1
                if depth == 0:
                    return p + 1
            p += 1
        return p

    def body(block, p):
        while p < len(tokens):
            t = tokens[p]
            if t == "}":
                return p + 1
            if t == ";":
                p += 1
                continue
            if t == "inline" and p + 1 < len(tokens) and tokens[p + 1] == "namespace":
                p += 1
                t = "namespace"
            if t == "namespace":
                q = p + 1
                name = []
                while q < len(tokens) and tokens[q] not in ("{", "=", ";"):
                    if tokens[q] != "inline":
                        name.append(tokens[q])
                    q += 1
                if q < len(tokens) and tokens[q] == "{":
                    inner = "".join(name)
                    full = block.name
                    if inner:
                        full = inner if not full else full + "::" + inner
                    child = Block(full)
                    child.anonymous = not inner
                    block.children.append(child)
                    p = body(child, q + 1)
                    continue
                # A namespace alias.
                end = q
                while end < len(tokens) and tokens[end] != ";":
                    end += 1
                block.statements.append(tokens[p : end + 1])
                p = end + 1
                continue
            if t == "extern" and p + 2 < len(tokens) and tokens[p + 1] == '""' and tokens[p + 2] == "{":
                # extern "C" { ... }: the declarations inside belong to this block.
                p = body(block, p + 3)
                continue
            # One declaration or definition.
            start = p
            while p < len(tokens):
                if tokens[p] == ";":
                    p += 1
                    break
                if tokens[p] == "}":
                    break
                if tokens[p] == "{":
                    p = skip_block(p)
                    head = tokens[start]
                    if p < len(tokens) and tokens[p] == ";":
                        p += 1
                        break
                    if head in ("class", "struct", "union", "enum", "using", "typedef") or "=" in tokens[start:p]:
                        continue
                    # A function body (or a template's).
                    if head == "template" and any(x in ("class", "struct", "union") for x in tokens[start:p]):
                        continue
                    break
                p += 1
            block.statements.append(tokens[start:p])
        return p

    body(root, pos)
    return root


FORWARD = re.compile(
    r"^(template<[^{}]*>)?(class|struct|union|enum(class|struct)?)[A-Za-z_][A-Za-z0-9_:]*(:[^{};]*)?;$"
)


def is_forward(statement):
    text = "".join(statement)
    return bool(FORWARD.match(text)) or (statement[0] == "extern" and "{" not in statement)


def is_alias(statement):
    return statement[0] == "namespace" or statement[:2] == ["using", "namespace"]


def is_specialisation(statement):
    return len(statement) >= 3 and statement[:3] == ["template", "<", ">"]


def allowed(namespace, top, sub, subfolders):
    parts = namespace.split("::")
    if len(parts) < 2 or parts[0] != "vorn" or parts[1] != top:
        return False
    if len(parts) == 2:
        return True
    return parts[2] == sub or parts[2] not in subfolders


def problems(path, root_dir):
    rel = path.relative_to(root_dir).as_posix()
    pieces = rel.split("/")
    top = pieces[1] if len(pieces) > 2 else None
    sub = pieces[2] if len(pieces) > 3 else None
    subfolders = {d.name for d in (root_dir / "src" / top).iterdir() if d.is_dir()} if top else set()
    tokens = TOKEN.findall(strip(path.read_text(encoding="utf-8")))
    if tokens.count("{") != tokens.count("}"):
        return [f"{rel}: cannot be read (its braces do not pair up once comments and strings are dropped)"]
    found = []

    def walk(block, in_specialisation_block):
        statements = block.statements
        if block.name == "":
            own = [
                s
                for s in statements
                if not is_forward(s) and not is_alias(s) and not is_specialisation(s) and "main" not in s[:3]
            ]
            if own and not getattr(block, "anonymous", False):
                found.append(("outside any namespace", own[0]))
        elif not allowed(block.name, top, sub, subfolders):
            specialises = in_specialisation_block or any(is_specialisation(s) for s in statements)
            own = [s for s in statements if not is_forward(s) and not is_alias(s) and not is_specialisation(s)]
            # Helpers of a specialisation live in namespaces nested in its block.
            if own and not in_specialisation_block:
                found.append((f"in `{block.name}`", own[0]))
            for child in block.children:
                walk(child, specialises)
            return
        for child in block.children:
            walk(child, in_specialisation_block and not allowed(child.name, top, sub, subfolders))

    walk(parse(tokens), False)
    # One line per file: where its definitions sit, and the first of them.
    places = []
    for place, statement in found:
        if place not in [p for p, _ in places]:
            places.append((place, statement))
    return [f"{rel}: {place} ({' '.join(statement[:6])} ...)" for place, statement in places]


def check(root_dir, list_exempt=False):
    files = layout_check.source_files(root_dir)
    out_of_place = []
    for rel_path, path in files:
        rel = rel_path.as_posix()
        found = problems(path, root_dir)
        if found and rel.startswith(EXEMPT):
            if list_exempt:
                print("exempt: " + "\n        ".join(found))
            continue
        out_of_place.extend(found)
    return files, out_of_place


# The checker's own cases: a small tree with one file of each kind, and what it must say of each.
SELF_TEST = {
    "src/core/a.hpp": ("namespace vorn::core { struct A {}; }", False),
    "src/core/os/b.cpp": ("namespace vorn::core::os { namespace { int f() { return 1; } } }", False),
    "src/core/os/c.cpp": ("namespace vorn::core { namespace detail { int g(); } }", False),
    "src/core/os/d.hpp": ("namespace vorn::routing::settings { struct Paths { int x; }; }", True),
    "src/core/os/e.hpp": ("namespace vorn::core::json { int h(); }", True),
    "src/core/json/f.hpp": (
        "namespace vorn::routing { struct Cfg; }\n"
        'namespace vorn::embedded { extern const char page[]; }\n'
        "namespace vorn::core::json { void put(const routing::Cfg&); }",
        False,
    ),
    "src/routing/g.hpp": (
        "namespace vorn::routing { struct R { int n; }; }\n"
        "namespace vorn::core::record {\nnamespace detail_r { inline int two() { return 2; } }\n"
        "template <> struct Schema<routing::R> { static constexpr int n = 1; };\n}",
        False,
    ),
    "src/routing/h.hpp": (
        "namespace vorn::routing { struct R2 {}; }\n"
        'namespace vorn::core::record { inline constexpr const char* key = "}"; }',
        True,
    ),
    "src/cli/main.cpp": ('namespace { int run() { return 0; } }\nint main() { return run(); } // }', False),
    "src/cli/i.cpp": ("int helper() { return 3; }", True),
}


def self_test():
    import tempfile

    with tempfile.TemporaryDirectory() as tmp:
        root_dir = Path(tmp)
        for rel, (text, _) in SELF_TEST.items():
            (root_dir / rel).parent.mkdir(parents=True, exist_ok=True)
            (root_dir / rel).write_text(text + "\n", encoding="utf-8")
        _, out_of_place = check(root_dir)
        named = {line.split(":", 1)[0] for line in out_of_place}
        wrong = [rel for rel, (_, misplaced) in SELF_TEST.items() if (rel in named) != misplaced]
        for rel in wrong:
            print(f"self-test: {rel} {'not named' if SELF_TEST[rel][1] else 'named'} wrongly")
        return not wrong


def check_tree(root_dir, options):
    files, out_of_place = check(root_dir, "--list-exempt" in options)
    files_out = len({line.split(":", 1)[0] for line in out_of_place})
    return (out_of_place, f"{files_out} file(s) out of their folder's namespace",
            f"{len(files)} files, each in its folder's namespace")


if __name__ == "__main__":
    sys.exit(layout_check.run(__doc__, self_test, check_tree))
