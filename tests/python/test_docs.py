"""docs/python-api.md against the module: every documented method has the
documented text signature, every documented member exists with its value,
and every public class, method and function of the module is documented.
docs/architecture.md against the tree: every file and folder it names exists,
and the test-only naming rule it states holds."""

import inspect
import pathlib
import re

import _zorvane

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
DOC = ROOT / "docs" / "python-api.md"
ARCHITECTURE = ROOT / "docs" / "architecture.md"
ENTRY = re.compile(r"^- `(\w+)(\(.*?\))?`")
MEMBER = re.compile(r"`(\w+)` \((\d+)\)")


def sections():
    """{section title: [lines]} for the "## `...`" sections."""
    out, current = {}, None
    for line in DOC.read_text().splitlines():
        m = re.match(r"^## `(.+)`$", line)
        if m:
            current = out.setdefault(m.group(1), [])
        elif line.startswith("## "):
            current = None
        elif current is not None:
            current.append(line)
    return out


def resolve(title):
    obj = _zorvane
    for part in title.split("."):
        obj = getattr(obj, part)
    return obj


def public_names(obj):
    if inspect.ismodule(obj):
        return {n for n in obj.__all__ if not inspect.isclass(getattr(obj, n))}
    return {n for n in vars(obj) if not n.startswith("_")}


def test_reference_matches_module():
    documented_classes = set()
    for title, lines in sections().items():
        obj = resolve(title)
        names = set()
        for line in lines:
            m = ENTRY.match(line)
            if m and m.group(1) != "len":
                name, signature = m.group(1), m.group(2)
                assert hasattr(obj, name), f"{title}.{name} is documented but missing"
                if signature is not None:
                    shown = getattr(obj, name).__text_signature__.replace("$self", "self")
                    assert shown == signature, f"{title}.{name}"
                names.add(name)
            if line.startswith("Members: "):
                members = {n: int(v) for n, v in MEMBER.findall(line)}
                assert {n for n in public_names(obj)} == set(members), title
                for n, v in members.items():
                    assert int(getattr(obj, n)) == v
                names |= set(members)
        assert public_names(obj) <= names, f"undocumented in {title}: {public_names(obj) - names}"
        if inspect.isclass(obj):
            documented_classes.add(obj)
    module_classes = {v for v in vars(_zorvane).values() if inspect.isclass(v)}
    module_classes |= {v for v in vars(_zorvane._internal).values() if inspect.isclass(v)}
    assert module_classes == documented_classes


def architecture_paths():
    """The file and folder names quoted in docs/architecture.md."""
    for token in re.findall(r"`([^`\s]+)`", ARCHITECTURE.read_text()):
        if "<" in token or "*" in token or token.startswith("build/"):
            continue
        if re.fullmatch(r"[\w./-]+\.(hpp|cpp|py|md|gz)|[\w./-]+/", token):
            yield token


def test_architecture_names_existing_paths():
    # A name is written from the repository root, or as the tail of a path
    # in the tree (module-relative, or a bare file name under its module).
    tails = set()
    for tree in ["src", "python", "bench", "tests", "docs"]:
        for path in (ROOT / tree).rglob("*"):
            parts = path.relative_to(ROOT).parts
            tails.update("/".join(parts[i:]) for i in range(len(parts)))
    missing = [p for p in architecture_paths()
               if not (ROOT / p).exists() and p.rstrip("/") not in tails]
    assert not missing, f"docs/architecture.md names paths that do not exist: {missing}"


def test_for_testing_functions_stay_out_of_library_code():
    # A `*_for_testing` function may appear in library code only where it is
    # declared and defined: nothing but tests may call it.
    lines = {}
    for tree in [ROOT / "src", ROOT / "python" / "src", ROOT / "bench"]:
        for path in tree.rglob("*.[ch]pp"):
            for number, line in enumerate(path.read_text().splitlines(), 1):
                if line.lstrip().startswith("//"):
                    continue
                for name in re.findall(r"\b(\w+_for_testing)\b", line):
                    lines.setdefault(name, []).append(f"{path.relative_to(ROOT)}:{number}")
    assert lines, "no _for_testing function found"
    called = {name: where for name, where in lines.items() if len(where) > 2}
    assert not called, f"_for_testing functions used outside their declaration: {called}"
