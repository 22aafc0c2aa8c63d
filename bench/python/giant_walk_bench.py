"""Masks that walk a residual giant itself: the JSON Schema string
{"type":"string","maxLength":N} over the Llama-3 vocabulary with the residual
mask projection off and the mask cache off, so every fill walks the
vocabulary trie through the counting runtime. Median time of one decoding
step (commit one letter, fill the mask) after 1000 letters and 300 letters
before the bound, with the walk's dense cell rows
(ZORVANE_EXPERIMENT_DYNAMIC_VIRTUAL_DENSE_CELL_CACHE) off and on; the masks
of both must agree.

Run from the repository root with the module importable, e.g.
  PYTHONPATH=build/python:python python3 bench/python/giant_walk_bench.py
"""

import gzip
import json
import os
import pathlib
import time

# Read once per process: set before the module is loaded.
os.environ["ZORVANE_DISABLE_DYNAMIC_MASK_CACHE"] = "1"
os.environ["ZORVANE_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION"] = "0"

import numpy as np  # noqa: E402

from giant_terminal_bench import step_mask_us  # noqa: E402
from zorvane import Grammar, Optimization, Vocab  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
DENSE = "ZORVANE_EXPERIMENT_DYNAMIC_VIRTUAL_DENSE_CELL_CACHE"


def measure(c, n, dense):
    if dense:
        os.environ[DENSE] = ""
    else:
        os.environ.pop(DENSE, None)
    words = np.zeros(c.mask_len(), dtype=np.int32)
    state = c.start()
    state.commit_bytes(b'"' + b"q" * 1000)
    inside = step_mask_us(state, words, 30)
    inside_mask = words.copy()
    state.commit_bytes(b"q" * (n - 1330))
    near = step_mask_us(state, words, 30)
    near_mask = words.copy()
    os.environ.pop(DENSE, None)
    return inside, near, inside_mask, near_mask


def main():
    table = json.load(gzip.open(ROOT / "tests" / "data" / "llama3-128k.json.gz"))
    special = set(table["special_token_ids"])
    vocab = Vocab.from_id_to_bytes({i: bytes.fromhex(h) for i, h in table["tokens"] if i not in special})
    print(f"{'bound':>8} {'dense_cells':>11} {'step_1000_us':>13} {'step_near_end_us':>17}")
    for n in [4096, 10_000]:
        c = Grammar.from_json_schema({"type": "string", "maxLength": n}).compile(
            vocab, optimization=Optimization.FAST_BUILD)
        off = measure(c, n, False)
        on = measure(c, n, True)
        assert (off[2] == on[2]).all() and (off[3] == on[3]).all(), "dense cell rows changed a mask"
        for name, r in (("off", off), ("on", on)):
            print(f"{n:>8} {name:>11} {r[0]:>13.1f} {r[1]:>17.1f}")


if __name__ == "__main__":
    main()
