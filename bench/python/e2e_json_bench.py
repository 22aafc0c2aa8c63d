"""End-to-end benchmark through the Python API: FAST_BUILD compile time of a
JSON grammar for the Llama-3 vocabulary (cold: a fresh vocabulary whose
derived tables are built by the compile; warm: the same vocabulary again),
and mask time per token (fill_mask into an np.int32 buffer) over seeded
random walks that sample allowed tokens (each walk opens an array).

Run from the repository root with the module importable, e.g.
  PYTHONPATH=build/python:python python3 bench/python/e2e_json_bench.py [walks]
"""

import gzip
import json
import pathlib
import sys
import time

import numpy as np

from zorvane import Grammar, Optimization, Vocab

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))
from conftest import JSON_ZORV  # noqa: E402  (the bounded JSON grammar of the tests)


def main():
    walks = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    table = json.load(gzip.open(ROOT / "tests" / "data" / "llama3-128k.json.gz"))
    special = set(table["special_token_ids"])
    id_to_bytes = {i: bytes.fromhex(h) for i, h in table["tokens"] if i not in special}
    n = max(id_to_bytes) + 1

    vocab = Vocab.from_id_to_bytes(id_to_bytes)
    grammar = Grammar.from_zorv(JSON_ZORV)
    t = time.perf_counter()
    constraint = grammar.compile(vocab, optimization=Optimization.FAST_BUILD)
    cold_ms = (time.perf_counter() - t) * 1e3
    t = time.perf_counter()
    grammar.compile(vocab, optimization=Optimization.FAST_BUILD)
    warm_ms = (time.perf_counter() - t) * 1e3

    rng = np.random.default_rng(0)
    words = np.zeros(constraint.mask_len(), dtype=np.int32)
    fill_ns, commit_ns = [], []
    for _ in range(walks):
        state = constraint.start()
        state.commit_bytes(b"[")  # arrays: longer walks than bare scalars
        while not state.is_accepting():
            t0 = time.perf_counter_ns()
            state.fill_mask(words)
            fill_ns.append(time.perf_counter_ns() - t0)
            ids = np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little")[:n])
            token = int(rng.choice(ids))
            t0 = time.perf_counter_ns()
            state.commit_token(token)
            commit_ns.append(time.perf_counter_ns() - t0)
    fill = np.array(fill_ns) / 1e3
    commit = np.array(commit_ns) / 1e3
    print(f"compile_ms cold={cold_ms:.1f} warm={warm_ms:.1f}")
    print(f"fill_mask_us tokens={len(fill)} mean={fill.mean():.1f} p50={np.percentile(fill, 50):.1f} "
          f"p99={np.percentile(fill, 99):.1f} max={fill.max():.1f}")
    print(f"commit_token_us mean={commit.mean():.1f} p50={np.percentile(commit, 50):.1f} "
          f"p99={np.percentile(commit, 99):.1f}")


if __name__ == "__main__":
    main()
