"""docs/python-api.md against the module: every documented method has the
documented text signature, every documented member exists with its value,
and every public class, method and function of the module is documented."""

import inspect
import pathlib
import re

import _zorvane

DOC = pathlib.Path(__file__).resolve().parent.parent.parent / "docs" / "python-api.md"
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
