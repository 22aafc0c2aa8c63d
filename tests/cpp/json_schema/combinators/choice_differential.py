"""Differential instances for anyOf/oneOf schemas, judged by the jsonschema
validator.

For every schema below and the anyOf/oneOf rows of the conformance table
named in CONFORMANCE_ROWS,
instances are generated from the branches (each branch's own shape, with
all or only the required members) and mutated (a member dropped, a member of
the wrong type, an extra member, the tag of another branch, two branches'
members together). The validator's verdict of each text is written to
choice_differential.json; the C++ test choice_differential_test.cpp checks
that the lowered grammar agrees with every verdict, except the documented
limits (`limit`), where it must disagree.

  python3 choice_differential.py            # check the file against a fresh run
  python3 choice_differential.py --write    # regenerate it
"""
import json
import pathlib
import sys

try:
    import jsonschema
except ImportError:  # reported as skipped (ctest SKIP_RETURN_CODE)
    print("jsonschema is not installed")
    sys.exit(77)

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "choice_differential.json"
CONFORMANCE = HERE.parent / "conformance_combinators.json"
MAX_INSTANCES = 48
# Conformance rows taken in (by name, so rows others add later change nothing here).
CONFORMANCE_ROWS = {
    "oneOf: payment method tagged by a type constant",
    "anyOf: webhook events as referenced, tagged, closed objects",
    "anyOf: a contact needs an email or a phone",
    "anyOf: configuration with nullable and alternative-form settings",
    "oneOf: shapes extending a shared base, told apart by a tag",
    "oneOf: an identifier given as a number or a slug",
}

# (name, schema, oneOf coerced to anyOf)
SCHEMAS = [
    ("anyOf siblings and required members",
     {"type": "object", "properties": {"id": {"type": "integer"}}, "required": ["id"],
      "anyOf": [{"required": ["a"]}, {"required": ["b"]}]}, True),
    ("anyOf required-property factoring, untyped",
     {"properties": {"a": {"type": "integer"}, "b": {"type": "string"}},
      "anyOf": [{"required": ["a"]}, {"required": ["b"]}]}, True),
    ("anyOf closed variants sharing a property",
     {"anyOf": [
         {"type": "object", "properties": {"a": {"type": "integer"}, "x": {"type": "string"}},
          "additionalProperties": False},
         {"type": "object", "properties": {"a": {"type": "integer"}, "y": {"type": "boolean"}},
          "additionalProperties": False}]}, True),
    ("anyOf exclusive properties through not",
     {"anyOf": [{"properties": {"a": {"type": "integer"}}, "not": {"required": ["b"]}},
                {"properties": {"b": {"type": "string"}}, "not": {"required": ["a"]}}]}, True),
    ("anyOf scalars",
     {"anyOf": [{"type": "string", "maxLength": 2}, {"type": "integer", "minimum": 10}]}, True),
    ("anyOf closed tagged objects beside a string",
     {"anyOf": [
         {"type": "object", "properties": {"kind": {"const": "a"}, "x": {"type": "integer"}},
          "required": ["kind", "x"], "additionalProperties": False},
         {"type": "object", "properties": {"kind": {"const": "b"}, "y": {"type": "string"}},
          "required": ["kind", "y"], "additionalProperties": False},
         {"type": "string", "minLength": 1}]}, True),
    ("anyOf open objects, one subsuming another",
     {"anyOf": [{"type": "object", "properties": {"a": {"type": "integer"}}},
                {"type": "object", "properties": {"a": {"type": "integer", "minimum": 0}},
                 "required": ["a"]}]}, True),
    ("oneOf tagged objects",
     {"oneOf": [
         {"type": "object", "properties": {"kind": {"const": "circle"}, "r": {"type": "number"}},
          "required": ["kind"]},
         {"type": "object", "properties": {"kind": {"const": "square"}, "r": {"type": "number"}},
          "required": ["kind"]}]}, False),
    ("oneOf untyped tagged objects",
     {"oneOf": [{"properties": {"t": {"const": "a"}}, "required": ["t"]},
                {"properties": {"t": {"const": "b"}}, "required": ["t"]}]}, False),
    ("oneOf tags with different payloads",
     {"oneOf": [
         {"type": "object", "properties": {"t": {"const": "a"}, "x": {"type": "integer"}},
          "required": ["t", "x"]},
         {"type": "object", "properties": {"t": {"const": "b"}, "y": {"type": "string"}},
          "required": ["t"]}]}, False),
    ("oneOf disjoint scalars",
     {"oneOf": [{"type": "integer", "maximum": 0}, {"type": "integer", "minimum": 1},
                {"enum": ["a", "b"]}, {"type": "string", "minLength": 2}]}, False),
    ("oneOf closed object and an object requiring what it forbids",
     {"oneOf": [{"type": "object", "properties": {"a": {"type": "integer"}}, "additionalProperties": False},
                {"type": "object", "properties": {"b": {"type": "integer"}}, "required": ["b"]}]}, False),
    ("oneOf tags on a base with a property count",
     {"$defs": {"base": {"type": "object", "properties": {"id": {"type": "integer"}}, "minProperties": 2}},
      "oneOf": [{"allOf": [{"$ref": "#/$defs/base"}, {"properties": {"kind": {"const": "a"}}, "required": ["kind"]}]},
                {"allOf": [{"$ref": "#/$defs/base"}, {"properties": {"kind": {"const": "b"}}, "required": ["kind"]}]}]},
     False),
    ("oneOf tags on a base with pattern members",
     {"oneOf": [
         {"allOf": [{"type": "object", "patternProperties": {"^x-": {"type": "string"}}},
                    {"properties": {"kind": {"const": "a"}, "x-n": {"type": "string"}}, "required": ["kind"]}]},
         {"allOf": [{"type": "object", "patternProperties": {"^x-": {"type": "string"}}},
                    {"properties": {"kind": {"const": "b"}, "x-n": {"type": "string"}}, "required": ["kind"]}]}]},
     False),
    # Coerced to anyOf (the default), overlapping branches accept a value
    # that matches both: a documented limit.
    ("oneOf overlapping, coerced to anyOf",
     {"oneOf": [{"type": "string"}, {"type": "string", "minLength": 2}]}, True),
]

# Why the grammar knowingly disagrees with the validator on a value, or None.
def limit(name, value):
    if name == "oneOf overlapping, coerced to anyOf" and isinstance(value, str) and len(value) >= 2:
        return "oneOf coerced to anyOf accepts a value that matches two branches"
    return None


def text(value):
    return json.dumps(value, separators=(", ", ": "), ensure_ascii=False)


def resolve(root, ref):
    node = root
    for part in ref.lstrip("#").split("/")[1:]:
        node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def scalar(schema):
    types = schema.get("type")
    t = types[0] if isinstance(types, list) else types
    if t == "string":
        n = max(schema.get("minLength", 0), 1)
        if "maxLength" in schema:
            n = min(n, schema["maxLength"])
        return "x" * n
    if t in ("integer", "number"):
        v = schema.get("minimum", schema.get("exclusiveMinimum", 0) + (1 if "exclusiveMinimum" in schema else 0))
        if "maximum" in schema:
            v = min(v, schema["maximum"])
        return v if t == "integer" or v != 0 else 1.5
    if t == "boolean":
        return True
    if t == "null":
        return None
    if t == "array":
        return []
    return "x"


def siblings(schema):
    return {k: v for k, v in schema.items() if k not in ("anyOf", "oneOf", "allOf", "not", "$defs", "definitions")}


def merge(a, b):
    if isinstance(a, dict) and isinstance(b, dict):
        out = dict(a)
        for k, v in b.items():
            out.setdefault(k, v)
        return out
    return b


def gen(schema, root, depth=0):
    """Candidate instances of a schema (not all valid: the validator decides)."""
    if depth > 6 or schema is True or schema == {}:
        return [1]
    if schema is False:
        return [None]
    if "$ref" in schema:
        return gen(resolve(root, schema["$ref"]), root, depth + 1)
    if "const" in schema:
        return [schema["const"]]
    if "enum" in schema:
        return list(schema["enum"][:3])
    for key in ("anyOf", "oneOf"):
        if key in schema:
            rest = siblings(schema)
            out = []
            for branch in schema[key]:
                for v in gen(branch, root, depth + 1):
                    out.append(merge(gen(rest, root, depth + 1)[0], v) if rest else v)
            return out
    if "allOf" in schema:
        rest = siblings(schema)
        parts = ([rest] if rest else []) + schema["allOf"]
        value = None
        for part in parts:
            v = gen(part, root, depth + 1)[0]
            value = v if value is None else merge(value, v)
        return [value]
    props = schema.get("properties", {})
    if schema.get("type") == "object" or props or "required" in schema:
        required = schema.get("required", [])
        full, minimal = {}, {}
        for name, sub in props.items():
            v = gen(sub, root, depth + 1)[0]
            full[name] = v
            if name in required:
                minimal[name] = v
        for name in required:
            full.setdefault(name, 1)
            minimal.setdefault(name, 1)
        return [full, minimal]
    return [scalar(schema)]


def nodes(schema):
    """Every object of the schema document, in document order."""
    if isinstance(schema, dict):
        yield schema
        for v in schema.values():
            yield from nodes(v)
    elif isinstance(schema, list):
        for v in schema:
            yield from nodes(v)


def string_constants(schema):
    return [n["const"] for n in nodes(schema) if isinstance(n.get("const"), str)]


def mutations(value, tags):
    out = []
    if isinstance(value, dict):
        keys = list(value)
        for k in keys:
            out.append({x: y for x, y in value.items() if x != k})
            wrong = dict(value)
            wrong[k] = 7 if isinstance(value[k], str) else "zz"
            out.append(wrong)
            if isinstance(value[k], str) and value[k] in tags:
                for tag in tags:
                    if tag != value[k]:
                        swapped = dict(value)
                        swapped[k] = tag
                        out.append(swapped)
        extra = dict(value)
        extra["zz_extra"] = 1
        out.append(extra)
        out.append("zz")
    else:
        out.extend(["zz", 7, None, 1.5, {}])
        if isinstance(value, int) and not isinstance(value, bool):
            out.extend([value - 1, value + 1])
        if isinstance(value, str):
            out.extend(["", value + "x"])
    return out


def declared_names(schema):
    """Property names in document order: the grammar writes declared members
    first, in the order they are declared, and other members after them."""
    out = []
    for n in nodes(schema):
        props = n.get("properties")
        if isinstance(props, dict):
            out.extend(name for name in props if name not in out)
    return out


def canonical(value, order):
    if not isinstance(value, dict):
        return value
    rank = {name: i for i, name in enumerate(order)}
    keys = sorted(value, key=lambda k: (rank.get(k, len(order)), list(value).index(k)))
    return {k: value[k] for k in keys}


def instances(schema):
    base = gen(schema, schema)
    tags = sorted(set(string_constants(schema)))
    candidates = list(base)
    for a in base:
        for b in base:
            if a is not b and isinstance(a, dict) and isinstance(b, dict):
                candidates.append(merge(a, b))
    for v in base:
        candidates.extend(mutations(v, tags))
    order = declared_names(schema)
    seen, out = set(), []
    for v in candidates:
        t = text(canonical(v, order))
        if t not in seen:
            seen.add(t)
            out.append(t)
    return out[:MAX_INSTANCES]


def rows():
    schemas = list(SCHEMAS)
    with open(CONFORMANCE, encoding="utf-8") as f:
        for case in json.load(f):
            if case["name"] in CONFORMANCE_ROWS:
                schemas.append((case["name"], case["schema"], False))
    out = []
    for name, schema, coerce in schemas:
        validator = jsonschema.Draft202012Validator(
            schema, format_checker=jsonschema.Draft202012Validator.FORMAT_CHECKER)
        row = {"name": name, "schema": schema, "coerce_one_of": coerce, "valid": [], "invalid": [], "limits": []}
        for t in instances(schema):
            ok = validator.is_valid(json.loads(t))
            why = limit(name, json.loads(t))
            if why:
                row["limits"].append({"text": t, "validator": ok, "why": why})
            else:
                row["valid" if ok else "invalid"].append(t)
        out.append(row)
    return out


def render(data):
    return "[\n" + ",\n".join("  " + json.dumps(r, ensure_ascii=False) for r in data) + "\n]\n"


def main(argv):
    fresh = render(rows())
    if "--write" in argv:
        OUT.write_text(fresh, encoding="utf-8")
        return 0
    if not OUT.exists() or OUT.read_text(encoding="utf-8") != fresh:
        print(f"{OUT.name} is not what the validator says now: run {pathlib.Path(__file__).name} --write")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
