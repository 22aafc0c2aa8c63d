"""Per-step mask time of the dense full-walk kernel against the
configuration kernel, with the mask cache off, over documents of the JSON
grammar and a few JSON Schemas, with the Llama-3 vocabulary (FAST_BUILD).

Each document is fed token by token: at every step the mask is filled once
by each kernel (ZORVANE_FORCE_FULL_WALK_KERNEL, read per call), the two
masks are compared, and the longest allowed token that starts the rest of
the document is committed. Prints p50/p99/max per grammar and kernel, the
speed-up of the median, and the number of differing masks (must be 0).

Run from the repository root with the module importable, e.g.
  PYTHONPATH=build/python:python python3 bench/python/dense_kernel_bench.py [REPEAT]
With REPEAT (default 1) every mask is filled that many times per kernel and
the fastest fill counts, which steadies the figures on a loaded machine.

Measured (REPEAT 7, Llama-3, on a shared 8-core machine at load 16; dense p50 /
p99 in us, with ZORVANE_DISABLE_GENERIC_MASTER_PROOF=1 as "before"):

  grammar        before p50  before p99   after p50  after p99
  json zorv           238        1572        235       1597
  json lark           454        2933        290        675
  schema person      2373        5938        159       4549
  schema orders       146        5812        208       5769
  schema event       2401        3089        173       3073

Later (REPEAT 7, same machine at load 12; dense p50 / p99 in us, "before" the
master walk of the previous table, "after" with masters inside length-limited
strings and over several roots):

  grammar        before p50  before p99   after p50  after p99
  json zorv           238        1861        237       1518
  json lark           289         665        294        669
  schema person       144        3142        145        288
  schema orders       143        5743        147        313
  schema event        232        3455        165        290

Where the time goes: inside a string that holds every safe-string token the
walk starts from the master's admitted words and walks only the master trie's
uncovered partition (about 3.8k edges instead of 54k edges and 80k bulk-set
tokens). Inside a length-limited string (maxLength) the master now has the
radius the string has left, up to 16 characters (the safe repeat radius from
the root's source state, searched on the raw lexer or, for the run-time lexer
states such strings live in, over the walk's own lexer table), so only tokens
longer than that are walked; walks over several roots take a master when one
root proves it. The schemas' p99 is now under 0.35 ms; the JSON grammars'
remaining tail (0.7-1.5 ms, a handful of masks out of 20-62) is not profiled
yet: the whole trie is still walked wherever no string master applies.
"""

import gzip
import json
import os
import pathlib
import sys
import time

os.environ["ZORVANE_DISABLE_DYNAMIC_MASK_CACHE"] = "1"  # read once, before the first mask

import numpy as np  # noqa: E402

from zorvane import Grammar, Optimization, Vocab  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))
from conftest import JSON_LARK, JSON_ZORV  # noqa: E402

FORCE = "ZORVANE_FORCE_FULL_WALK_KERNEL"

PERSON = {
    "type": "object",
    "properties": {
        "name": {"type": "string"},
        "age": {"type": "integer", "minimum": 0},
        "email": {"type": "string"},
        "tags": {"type": "array", "items": {"type": "string"}},
        "role": {"enum": ["admin", "editor", "viewer"]},
    },
    "required": ["name", "age"],
}
ORDERS = {
    "type": "array",
    "items": {
        "type": "object",
        "properties": {
            "id": {"type": "integer"},
            "price": {"type": "number"},
            "paid": {"type": "boolean"},
            "note": {"type": "string", "maxLength": 40},
        },
        "required": ["id", "price"],
    },
}
EVENT = {
    "type": "object",
    "properties": {
        "title": {"type": "string"},
        "when": {"type": "object", "properties": {"day": {"type": "integer"}, "hour": {"type": "integer"}}},
        "guests": {"type": "array", "items": {"type": "object", "properties": {"name": {"type": "string"}}}},
    },
}

CASES = [
    ("json zorv", lambda: Grammar.from_zorv(JSON_ZORV), [
        '{"name":"ada","born":[18]}',
        '[-12,"x y z",{"a":null}]',
    ]),
    ("json lark", lambda: Grammar.from_lark(JSON_LARK), [
        '{"name": "Ada Lovelace", "born": 1815, "fields": ["mathematics", "computing"], "notes": null}',
        '[1, 2.5, -3e2, true, false, {"a": {"b": [{}]}}, "x y z"]',
    ]),
    ("schema person", lambda: Grammar.from_json_schema(PERSON), [
        '{"name": "Grace Hopper", "age": 85, "email": "grace@navy.mil", "tags": ["cobol", "compilers"], "role": "admin"}',
    ]),
    ("schema orders", lambda: Grammar.from_json_schema(ORDERS), [
        '[{"id": 1, "price": 9.99, "paid": true, "note": "first order"}, {"id": 2, "price": 120.5}]',
    ]),
    ("schema event", lambda: Grammar.from_json_schema(EVENT), [
        '{"title": "Weekly sync about the compiler", "when": {"day": 3, "hour": 14}, '
        '"guests": [{"name": "Alan"}, {"name": "Barbara"}]}',
    ]),
]


def fill(state, words, kernel, repeat):
    os.environ[FORCE] = kernel
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter_ns()
        state.fill_mask(words)
        t = (time.perf_counter_ns() - t0) / 1e3
        best = t if best is None else min(best, t)
    return best


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    table = json.load(gzip.open(ROOT / "tests" / "data" / "llama3-128k.json.gz"))
    special = set(table["special_token_ids"])
    id_to_bytes = {i: bytes.fromhex(h) for i, h in table["tokens"] if i not in special}
    by_bytes = {}
    for i, b in id_to_bytes.items():
        by_bytes.setdefault(b, i)
    longest = max(len(b) for b in by_bytes)
    vocab = Vocab.from_id_to_bytes(id_to_bytes)
    print(f"{'grammar':<16} {'kernel':<14} {'steps':>5} {'p50_us':>9} {'p99_us':>9} {'max_us':>9}")
    for name, make, docs in CASES:
        constraint = make().compile(vocab, optimization=Optimization.FAST_BUILD)
        a = np.zeros(constraint.mask_len(), dtype=np.int32)
        b = np.zeros(constraint.mask_len(), dtype=np.int32)
        times = {"configuration": [], "dense": []}
        differing = 0
        for doc in docs:
            rest = doc.encode()
            state = constraint.start()
            while rest:
                times["configuration"].append(fill(state, a, "configuration", repeat))
                times["dense"].append(fill(state, b, "dense", repeat))
                differing += int(not np.array_equal(a, b))
                bits = a.view(np.uint8)
                token = None
                for n in range(min(longest, len(rest)), 0, -1):
                    i = by_bytes.get(rest[:n])
                    if i is not None and (bits[i // 8] >> (i % 8)) & 1:
                        token = i
                        break
                if token is None:
                    raise SystemExit(f"{name}: no allowed token for {rest[:20]!r}")
                state.commit_token(token)
                rest = rest[len(id_to_bytes[token]):]
        medians = {}
        for kernel, t in times.items():
            t = np.array(t)
            medians[kernel] = np.percentile(t, 50)
            print(f"{name:<16} {kernel:<14} {len(t):>5} {np.percentile(t, 50):>9.1f} "
                  f"{np.percentile(t, 99):>9.1f} {t.max():>9.1f}")
        print(f"{name:<16} speed-up of the median {medians['configuration'] / medians['dense']:.1f}x, "
              f"differing masks {differing}")
    os.environ.pop(FORCE, None)


if __name__ == "__main__":
    main()
