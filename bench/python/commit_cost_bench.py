"""Cost of one long commit_bytes call against the same bytes in pieces, and of
forced() on ambiguous repeats: wall time and the peak resident memory the
operation adds, each case in a fresh process so that peaks do not mix.

Shapes: deeply nested input (a recursive JSON Schema array, zorv parentheses,
Lark JSON), a JSON string with a minLength above the chunked bound, and
forced() on two repeats of one letter (zorv bounded, Lark unbounded), whose
parse keeps one stack per split. One call should cost about what its pieces
cost, in time and memory; forced() answers within its work budget.

The vocabulary is every single byte (add --llama3 for the Llama-3 vocabulary
of the tests, whose masks cost more per step).

Run from the repository root with the module importable, e.g.
  PYTHONPATH=build/python:python python3 bench/python/commit_cost_bench.py
"""

import gzip
import json
import pathlib
import resource
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent

LARK_JSON = r"""
?start: value
?value: object | array | string | NUMBER | "true" | "false" | "null"
array  : "[" [value ("," value)*] "]"
object : "{" [pair ("," pair)*] "}"
pair   : string ":" value
string : STRING
STRING: /"([^"\\]|\\.)*"/
NUMBER: /-?[0-9]+(\.[0-9]+)?/
WS: /[ \t\n]+/
%ignore WS
"""


def grammar(kind, n):
    from zorvane import Grammar

    if kind == "schema_nested":
        return Grammar.from_json_schema({"type": "array", "items": {"$ref": "#"}}), b"[" * n
    if kind == "zorv_parens":
        return Grammar.from_zorv("start s; nt s ::= '(' s ')' | 'a';"), b"(" * n
    if kind == "lark_json_nested":
        return Grammar.from_lark(LARK_JSON), b"[" * n
    if kind == "schema_min_length":
        return Grammar.from_json_schema({"type": "string", "minLength": n}), b'"' + b"q" * n + b'"'
    if kind == "zorv_repeats":
        return Grammar.from_zorv(f"start s; nt s ::= 'a'{{0,{n}}} 'a'{{0,{n}}};"), b""
    if kind == "lark_repeats":
        return Grammar.from_lark('start: "a"~0..99999999 "a"~0..99999999'), b""
    raise ValueError(kind)


# (shape, n, mode): mode "one" commits in one call, an integer in pieces of
# that many bytes, "forced" asks forced() at the start.
CASES = [
    ("schema_nested", 10_000, "one"), ("schema_nested", 10_000, 1),
    ("schema_nested", 30_000, "one"), ("schema_nested", 30_000, 1),
    ("schema_nested", 100_000, "one"),
    ("zorv_parens", 30_000, "one"), ("zorv_parens", 30_000, 1),
    ("lark_json_nested", 10_000, "one"), ("lark_json_nested", 10_000, 1),
    ("schema_min_length", 40_000, "one"), ("schema_min_length", 40_000, 64),
    ("zorv_repeats", 1000, "forced"), ("zorv_repeats", 2000, "forced"),
    ("lark_repeats", 0, "forced"),
]


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def vocab(llama3):
    from zorvane import Vocab

    if not llama3:
        return Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})
    table = json.load(gzip.open(ROOT / "tests" / "data" / "llama3-128k.json.gz"))
    special = set(table["special_token_ids"])
    return Vocab.from_id_to_bytes({i: bytes.fromhex(h) for i, h in table["tokens"] if i not in special})


def run_case(shape, n, mode, llama3):
    from zorvane import Optimization

    g, data = grammar(shape, n)
    state = g.compile(vocab(llama3), optimization=Optimization.FAST_BUILD).start()
    before = peak_mib()
    t = time.perf_counter()
    note = ""
    try:
        if mode == "forced":
            note = f"forced {len(state.forced())} tokens"
        elif mode == "one":
            state.commit_bytes(data)
        else:
            for i in range(0, len(data), mode):
                state.commit_bytes(data[i:i + mode])
    except ValueError as e:
        note = f"ValueError: {e}"
    ms = (time.perf_counter() - t) * 1e3
    if not note:
        note = "accepting" if state.is_accepting() else "live"
    print(f"{shape:>18} {n:>8} {str(mode):>7} {ms:>10.1f} {peak_mib() - before:>9.1f}  {note}", flush=True)


def main():
    llama3 = "--llama3" in sys.argv
    if "--case" in sys.argv:
        shape, n, mode = sys.argv[sys.argv.index("--case") + 1:][:3]
        run_case(shape, int(n), mode if mode in ("one", "forced") else int(mode), llama3)
        return
    print(f"{'shape':>18} {'n':>8} {'mode':>7} {'ms':>10} {'+peak_mib':>9}  result")
    for shape, n, mode in CASES:
        cmd = [sys.executable, __file__, "--case", shape, str(n), str(mode)] + (["--llama3"] if llama3 else [])
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
        sys.stdout.write(done.stdout or f"{shape:>18} {n:>8} {str(mode):>7} failed: {done.stderr[-200:]}\n")


if __name__ == "__main__":
    main()
