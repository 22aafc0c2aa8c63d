"""Confirms with the jsonschema validator that every valid instance of the
JSON Schema conformance table (conformance_cases.json, then every other
conformance_*.json of the folder given, in name order) is valid and every invalid one is invalid
(texts that are not JSON at all count as invalid). Non-canonical texts are
valid values in a spacing the grammars do not produce: the validator must
accept them, the grammar refuses them."""
import json
import pathlib
import sys

try:
    import jsonschema
except ImportError:  # reported as skipped (ctest SKIP_RETURN_CODE)
    print("jsonschema is not installed")
    sys.exit(77)


def table_files(folder):
    folder = pathlib.Path(folder)
    first = folder / "conformance_cases.json"
    rest = sorted(p for p in folder.glob("conformance_*.json") if p.name != first.name)
    return [first] + rest


def main(folder):
    failures = []
    cases = []
    for path in table_files(folder):
        with open(path, encoding="utf-8") as f:
            cases.extend(json.load(f))
    for case in cases:
        # "format" is judged too (the grammars lower the recognised formats).
        validator = jsonschema.Draft202012Validator(
            case["schema"], format_checker=jsonschema.Draft202012Validator.FORMAT_CHECKER)
        for expected, key in ((True, "valid"), (False, "invalid"), (True, "noncanonical")):
            for text in case.get(key, []):
                try:
                    ok = validator.is_valid(json.loads(text))
                except json.JSONDecodeError:
                    ok = False
                if ok != expected:
                    failures.append(f"{case['name']}: {text!r} expected {key}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
