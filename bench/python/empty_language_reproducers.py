"""Dead ends and the empty sentence: each reproducer compiles (or is refused),
and the script prints, per case, the answer with its time and the process's
peak memory. A case passes when it ends in a correct answer or a clear
ValueError within 2 s and 500 MB.

Answers checked:
- a grammar with an empty language is refused ("has an empty language");
- contradictory integer bounds are refused like number bounds;
- a grammar with dead branches never offers a token leading into them: every
  token of the first mask leaves a state that accepts or allows a next token;
- a grammar whose language holds the empty string accepts at the start and
  allows the end token there.

Run from the repository root with the module importable, e.g.
  PYTHONPATH=build/python:python python3 bench/python/empty_language_reproducers.py
"""

import json
import resource
import sys
import time

from zorvane import Grammar, Optimization, Vocab

END = 60
TOKENS = {i: bytes([c]) for i, c in enumerate(b'{}[]":, aixdnul0123456789-.')}
VOCAB = Vocab.from_id_to_bytes(TOKENS)

MAKE = {
    "ebnf": Grammar.from_ebnf,
    "lark": Grammar.from_lark,
    "zorv": Grammar.from_zorv,
    "json": lambda s: Grammar.from_json_schema(json.dumps(s)),
}

# (label, language, source, expectation): "empty", "refused:<text>",
# "no-dead-end" or "nullable".
CASES = [
    ("object with a required false property", "json",
     {"type": "object", "properties": {"id": False}, "required": ["id"]}, "empty"),
    ("array of false items, two at least", "json", {"type": "array", "items": False, "minItems": 2}, "empty"),
    ("zorv through an empty class", "zorv", "start S; nt S ::= A [] 'x'; nt A ::= 'a';", "empty"),
    ("EBNF through an empty class", "ebnf", 'root ::= " " []', "empty"),
    ("integer minimum above maximum", "json", {"type": "integer", "minimum": 5, "maximum": 1},
     "refused:Invalid range: left (5) > right (1)"),
    ("dead anyOf branch", "json",
     {"anyOf": [{"type": "array", "items": False, "minItems": 2}, {"type": "null"}]}, "no-dead-end"),
    ("dead zorv alternative", "zorv", "start S; nt S ::= A [] 'x' | 'd'; nt A ::= 'a';", "no-dead-end"),
    ("dead EBNF alternative", "ebnf", 'root ::= " " [] | "a"', "no-dead-end"),
    ("Lark optional start", "lark", 'start: "a"?', "nullable"),
    ("zorv optional start", "zorv", "start s; nt s ::= 'a'?;", "nullable"),
    ("EBNF empty root", "ebnf", 'root ::= ""', "nullable"),
]


def allowed(state):
    mask = state.mask(END + 1)
    return [t for t in range(END + 1) if mask[t]]


def check(language, source, expectation):
    try:
        constraint = MAKE[language](source).compile(VOCAB, optimization=Optimization.FAST_BUILD,
                                                    end_tokens=[END])
    except ValueError as e:
        text = str(e)
        if expectation == "empty":
            return "has an empty language" in text, text
        if expectation.startswith("refused:"):
            return expectation[len("refused:"):] in text, text
        return False, text
    if expectation == "empty" or expectation.startswith("refused:"):
        return False, "compiled"
    start = constraint.start()
    if expectation == "nullable":
        ok = start.is_accepting() and END in allowed(start)
        return ok, f"accepting={start.is_accepting()}"
    for t in allowed(start):
        if t == END:
            continue
        after = start.clone()
        after.commit_token(t)
        if not after.is_accepting() and not allowed(after):
            return False, f"dead end after {TOKENS[t]!r}"
    return True, f"first mask {[TOKENS.get(t, b'<end>') for t in allowed(start)]}"


def main():
    failures = 0
    for label, language, source, expectation in CASES:
        t = time.perf_counter()
        ok, detail = check(language, source, expectation)
        ms = (time.perf_counter() - t) * 1e3
        peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        ok = ok and ms < 2000 and peak_mb < 500
        failures += not ok
        print(f"{'ok  ' if ok else 'FAIL'} {label}: {detail} ({ms:.1f} ms, peak {peak_mb:.0f} MB)")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
