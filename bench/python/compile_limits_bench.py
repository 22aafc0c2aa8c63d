"""Compiles of very large grammar and schema shapes through the Python API:
wall time and peak resident memory of each compile, each shape in its own
subprocess under an address-space cap, so that a shape that blows up ends in
an error (or is killed) instead of taking the machine down.

Every shape must end in a compiled constraint or a clear ValueError (for
limits, "resource limit exceeded: ...") within about 2 s and 500 MB.

Shapes: a rule of N literal alternatives in zorv, Lark and EBNF; a JSON
Schema enum of N strings; prefixItems of N items; objects of N optional and N
required properties.

Run from the repository root with the module importable, e.g.
  PYTHONPATH=build/python:python python3 bench/python/compile_limits_bench.py
Options: --vocab small|llama3 (default small: 256 single bytes plus a few
words), --cap-mb N (address-space cap of each child, default 3000), and
shape names to run only those.
"""

import argparse
import gzip
import json
import os
import pathlib
import resource
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def words(n):
    return [f"w{i}" for i in range(n)]


def zorv_literals(n):
    return "start s; nt s ::= " + " | ".join(f"'{w}'" for w in words(n)) + ";"


def lark_literals(n):
    return "start: " + " | ".join(f'"{w}"' for w in words(n)) + "\n"


def ebnf_literals(n):
    return "root ::= " + " | ".join(f'"{w}"' for w in words(n)) + "\n"


def object_schema(n, required):
    props = {f"p{i}": {"type": "integer"} for i in range(n)}
    schema = {"type": "object", "properties": props, "additionalProperties": False}
    if required:
        schema["required"] = list(props)
    return schema


# name -> (language, source maker, size)
SHAPES = {
    "zorv_literals_1e5": ("zorv", zorv_literals, 100_000),
    "lark_literals_1e5": ("lark", lark_literals, 100_000),
    "ebnf_literals_1e5": ("ebnf", ebnf_literals, 100_000),
    "schema_enum_1e5": ("schema", lambda n: {"enum": words(n)}, 100_000),
    "prefix_items_1000": ("schema", lambda n: {"type": "array", "prefixItems": [{"type": "integer"}] * n}, 1000),
    "optional_props_800": ("schema", lambda n: object_schema(n, False), 800),
    "optional_props_2000": ("schema", lambda n: object_schema(n, False), 2000),
    "optional_props_1e4": ("schema", lambda n: object_schema(n, False), 10_000),
    "required_props_1e4": ("schema", lambda n: object_schema(n, True), 10_000),
    "open_optional_props_2000": (
        "schema", lambda n: {"type": "object", "properties": {f"p{i}": {"type": "integer"} for i in range(n)}}, 2000),
}


def load_vocab(kind):
    from zorvane import Vocab

    if kind == "llama3":
        table = json.load(gzip.open(ROOT / "tests" / "data" / "llama3-128k.json.gz"))
        special = set(table["special_token_ids"])
        return Vocab.from_id_to_bytes({i: bytes.fromhex(h) for i, h in table["tokens"] if i not in special})
    id_to_bytes = {i: bytes([i]) for i in range(256)}
    for extra in [b"w1", b'{"p', b'": ', b", ", b"12"]:
        id_to_bytes[len(id_to_bytes)] = extra
    return Vocab.from_id_to_bytes(id_to_bytes)


def child(name, vocab_kind):
    """Compiles one shape; prints one JSON line with the outcome."""
    from zorvane import Grammar, Optimization

    language, make, n = SHAPES[name]
    vocab = load_vocab(vocab_kind)
    source = make(n)
    grammar = {
        "zorv": Grammar.from_zorv,
        "lark": Grammar.from_lark,
        "ebnf": Grammar.from_ebnf,
        "schema": Grammar.from_json_schema,
    }[language](source)
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t = time.perf_counter()
    try:
        grammar.compile(vocab, optimization=Optimization.FAST_BUILD)
        outcome = "compiled"
    except ValueError as e:
        outcome = "ValueError: " + str(e)[:160]
    elapsed = time.perf_counter() - t
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"s": elapsed, "peak_mb": peak / 1024, "base_mb": base / 1024, "outcome": outcome}))


def run(name, vocab_kind, cap_mb):
    env = dict(os.environ)
    cmd = [sys.executable, __file__, "--child", name, "--vocab", vocab_kind]
    t = time.perf_counter()

    def cap():
        limit = cap_mb * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    p = subprocess.run(cmd, env=env, capture_output=True, text=True, preexec_fn=cap, timeout=600)
    wall = time.perf_counter() - t
    line = p.stdout.strip().splitlines()[-1] if p.stdout.strip() else ""
    if p.returncode != 0 or not line:
        tail = (p.stderr.strip().splitlines() or ["?"])[-1][:120]
        print(f"{name:<26} {'-':>8} {'-':>9} {'-':>8}  died (rc {p.returncode}, {wall:.1f} s): {tail}")
        return
    r = json.loads(line)
    print(f"{name:<26} {r['s']:>8.2f} {r['peak_mb']:>9.0f} {r['base_mb']:>8.0f}  {r['outcome']}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--child")
    ap.add_argument("--vocab", default="small", choices=["small", "llama3"])
    ap.add_argument("--cap-mb", type=int, default=3000)
    ap.add_argument("shapes", nargs="*")
    args = ap.parse_args()
    if args.child:
        child(args.child, args.vocab)
        return
    print(f"vocabulary: {args.vocab}; each shape in a child capped at {args.cap_mb} MB of address space")
    print(f"{'shape':<26} {'compile_s':>8} {'peak_mb':>9} {'base_mb':>8}  outcome")
    for name in args.shapes or SHAPES:
        run(name, args.vocab, args.cap_mb)


if __name__ == "__main__":
    main()
