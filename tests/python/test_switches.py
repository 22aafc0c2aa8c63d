"""The switch table is the one place that names an environment switch: no
string literal in src/ spells a ZORVANE_ switch name outside it, no code
outside util/ reads the environment itself, and docs/switches.md is the
table's current rendering."""

import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
SRC = ROOT / "src"
UTIL = SRC / "zorvane" / "util"
TABLE = UTIL / "switches.def"

# (file under src/, switch name) pairs whose string literal must spell a
# switch out. Empty: messages take names from util::switches::names.
EXEMPT = set()

TOKENS = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\((.*?)\)\1"|"((?:\\.|[^"\\\n])*)"|\'(?:\\.|[^\'\\\n])*\'',
    re.S,
)
SWITCH_NAME = re.compile(r"ZORVANE_[A-Z0-9_]+")
GETENV = re.compile(r"\b(?:secure_getenv|getenv|environ)\b")


def sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in {".cpp", ".hpp", ".h", ".cc", ".inc", ".def"})


def literals(text):
    """(line, text) of every string literal, comments skipped."""
    for m in TOKENS.finditer(text):
        body = m.group(2) if m.group(2) is not None else m.group(3)
        if body is not None:
            yield text.count("\n", 0, m.start()) + 1, body


def code_without_comments_and_strings(text):
    return TOKENS.sub(lambda m: "\n" * m.group(0).count("\n"), text)


def table_rows():
    rows = []
    for line in TABLE.read_text().splitlines():
        if line.startswith("ZORVANE_SWITCH("):
            accessor, name, kind, _default, cache = [f.strip() for f in line[15:].split(",")[:5]]
            rows.append((accessor, name.strip('"'), kind, cache))
    return rows


def test_switch_names_appear_only_in_the_table():
    found = []
    for path in sources():
        if path == TABLE:
            continue
        rel = str(path.relative_to(SRC))
        for line, body in literals(path.read_text()):
            for name in SWITCH_NAME.findall(body):
                if (rel, name) not in EXEMPT:
                    found.append(f"{rel}:{line}: {name}")
    assert not found, "switch names outside src/zorvane/util/switches.def:\n" + "\n".join(found)


def test_scanner_sees_literals_and_skips_comments():
    text = '// "ZORVANE_A"\n/* "ZORVANE_B" */ f("x ZORVANE_C y", R"(ZORVANE_D)", \'"\');\n'
    assert [body for _, body in literals(text)] == ["x ZORVANE_C y", "ZORVANE_D"]


def test_only_util_reads_the_environment():
    found = []
    for path in sources():
        if UTIL in path.parents:
            continue
        code = code_without_comments_and_strings(path.read_text())
        for m in GETENV.finditer(code):
            found.append(f"{path.relative_to(SRC)}:{code.count(chr(10), 0, m.start()) + 1}: {m.group(0)}")
    assert not found, "raw environment reads outside src/zorvane/util/:\n" + "\n".join(found)


def test_table_rows_are_distinct():
    rows = table_rows()
    assert rows
    accessors = [r[0] for r in rows]
    assert len(accessors) == len(set(accessors)), "two rows share an accessor"
    readers = [(name, kind) for _, name, kind, _ in rows]
    assert len(readers) == len(set(readers)), "a switch has two rows with one reader"
    assert all(cache in {"once", "call"} for *_, cache in rows)


def test_docs_are_current():
    run = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "gen-switch-docs"), "--check"], capture_output=True, text=True
    )
    assert run.returncode == 0, run.stderr
