"""First masks where overlapping terminals split one long token many ways.

With the Lark grammar  start: x* ; x: A | B ; A: "-" ; B: "--"  a token of n
dashes splits in fib(n + 1) ways. The mask walk must cost what its lexer
configurations cost, not one walk branch per split. For n = 16..40 this
prints the time of the first mask (mask cache off, so every fill walks) and
of committing the n-dash token, over a small vocabulary (a few short tokens
and the n-dash token) and over Llama-3 with the n-dash token added (Llama-3
has dash runs of its own, up to 96 bytes). The small vocabulary's mask is
checked against committing every token on a fresh state. A second grammar,
three overlapping terminals "a" | "aa" | "aaa" with ignored spaces, runs
the same way over runs of "a".

Run from the repository root with the module importable, e.g.
  PYTHONPATH=build/python:python python3 bench/python/split_mask_bench.py
"""

import gzip
import json
import os
import pathlib
import time

# Read once per process: set before the module is loaded.
os.environ["ZORVANE_DISABLE_DYNAMIC_MASK_CACHE"] = "1"

import numpy as np  # noqa: E402

from zorvane import Grammar, Optimization, Vocab  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent

GRAMMARS = {
    "dashes": ('start: x*\nx: A | B\nA: "-"\nB: "--"\n', b"-"),
    "a_aa_aaa": ('start: x*\nx: A | B | C\nA: "a"\nB: "aa"\nC: "aaa"\n%ignore " "\n', b"a"),
}
SMALL = [b"-", b"--", b"---", b"a", b"aa", b"aaa", b" ", b"a a", b"x", b"-x"]


def allowed_ids(mask):
    return set(np.flatnonzero(np.unpackbits(mask.view(np.uint8), bitorder="little")).tolist())


def first_mask(constraint, run_id):
    words = np.zeros(constraint.mask_len(), dtype=np.int32)
    state = constraint.start()
    t0 = time.perf_counter()
    state.fill_mask(words)
    mask_ms = (time.perf_counter() - t0) * 1000
    state = constraint.start()
    t0 = time.perf_counter()
    try:
        state.commit_token(run_id)
    except ValueError:
        pass
    commit_ms = (time.perf_counter() - t0) * 1000
    return mask_ms, commit_ms, words


def brute_force(constraint, ids):
    allowed = set()
    for t in ids:
        state = constraint.start()
        try:
            state.commit_token(t)
        except ValueError:
            continue
        allowed.add(t)
    return allowed


def main():
    table = json.load(gzip.open(ROOT / "tests" / "data" / "llama3-128k.json.gz"))
    special = set(table["special_token_ids"])
    llama = {i: bytes.fromhex(h) for i, h in table["tokens"] if i not in special}
    extra_id = max(table_id for table_id, _ in table["tokens"]) + 1
    print(f"{'grammar':>9} {'n':>3} {'small_mask_ms':>14} {'small_commit_ms':>16} "
          f"{'llama3_mask_ms':>15} {'llama3_commit_ms':>17}")
    for name, (source, unit) in GRAMMARS.items():
        grammar = Grammar.from_lark(source)
        for n in range(16, 41, 4):
            run = unit * n
            small = {i: b for i, b in enumerate(SMALL)}
            small[len(SMALL)] = run
            c = grammar.compile(Vocab.from_id_to_bytes(small), optimization=Optimization.FAST_BUILD)
            s_mask, s_commit, words = first_mask(c, len(SMALL))
            assert allowed_ids(words) == brute_force(c, small), f"{name} n={n}: mask differs from brute force"
            big = dict(llama)
            big[extra_id] = run
            c = grammar.compile(Vocab.from_id_to_bytes(big), optimization=Optimization.FAST_BUILD)
            l_mask, l_commit, words = first_mask(c, extra_id)
            assert extra_id in allowed_ids(words), f"{name} n={n}: the run is not allowed over Llama-3"
            print(f"{name:>9} {n:>3} {s_mask:>14.2f} {s_commit:>16.2f} {l_mask:>15.2f} {l_commit:>17.2f}",
                  flush=True)


if __name__ == "__main__":
    main()
