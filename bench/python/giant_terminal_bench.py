"""Giant terminals through the Python API: FAST_BUILD compile time and
resident-memory growth of WORD ':' NUM with WORD = [a-z]{0,N} for bounds from
4096 to 10^9 over the Llama-3 vocabulary (the letters are counted at run
time, so both should stay flat in N), and fill_mask time inside the giant
(after 1000 letters, and 300 letters before the bound when N is small
enough to reach). The same figures for the JSON Schema string
{"type":"string","maxLength":N}, one residual terminal counted by its oracle.

Then the JSON string with the residual mask projection on and off (off, masks
walk the counting runtime and share cache entries by dense keys): compile
time, memory growth, the first mask at the start and inside the giant (after
1000 letters), and the median time of one decoding step (commit one letter,
fill the mask) there and 300 letters before the bound.

Run from the repository root with the module importable, e.g.
  PYTHONPATH=build/python:python python3 bench/python/giant_terminal_bench.py
"""

import gzip
import json
import os
import pathlib
import time

import numpy as np

from zorvane import Grammar, Optimization, Vocab

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
BOUNDS = [4096, 10_000, 100_000, 1_000_000, 10_000_000, 1_000_000_000]


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def mask_us(state, words, reps=20):
    state.fill_mask(words)  # the first fill may build cache entries
    t = time.perf_counter_ns()
    for _ in range(reps):
        state.fill_mask(words)
    return (time.perf_counter_ns() - t) / reps / 1e3


HEADER = (f"{'bound':>12} {'compile_ms':>11} {'rss_mib':>8} {'first_mask_us':>14} {'mask_1000_us':>13} "
          f"{'mask_near_end_us':>17}")


def compile_and_first_mask(grammar, vocab):
    """Compiles; returns the compile time, the memory the compile grew by, a
    mask buffer, a fresh state and the time of its first mask."""
    before = rss_mib()
    t = time.perf_counter()
    c = grammar.compile(vocab, optimization=Optimization.FAST_BUILD)
    compile_ms = (time.perf_counter() - t) * 1e3
    grown = rss_mib() - before
    words = np.zeros(c.mask_len(), dtype=np.int32)
    state = c.start()
    t = time.perf_counter_ns()
    state.fill_mask(words)
    return compile_ms, grown, words, state, (time.perf_counter_ns() - t) / 1e3


def measure(grammar, vocab, n, opening):
    """One row: compile time and memory growth, the first mask, masks after
    1000 letters and 300 letters before the bound."""
    compile_ms, grown, words, state, first_us = compile_and_first_mask(grammar, vocab)
    state.commit_bytes(opening + b"q" * 1000)
    inside = mask_us(state, words)
    near = ""
    if n <= 100_000:
        state.commit_bytes(b"q" * (n - 1300))
        near = f"{mask_us(state, words):.1f}"
    print(f"{n:>12} {compile_ms:>11.1f} {grown:>8.1f} {first_us:>14.1f} {inside:>13.1f} {near:>17}")


def step_mask_us(state, words, steps=100):
    """Median time of one decoding step: commit a letter, then fill the mask."""
    times = []
    for _ in range(steps):
        t = time.perf_counter_ns()
        state.commit_bytes(b"q")
        state.fill_mask(words)
        times.append(time.perf_counter_ns() - t)
    return float(np.median(times)) / 1e3


def measure_projection(vocab, n, projection):
    os.environ["ZORVANE_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION"] = projection
    grammar = Grammar.from_json_schema({"type": "string", "maxLength": n})
    before = rss_mib()
    compile_ms, _, words, state, first_us = compile_and_first_mask(grammar, vocab)
    state.commit_bytes(b'"' + b"q" * 1000)
    t = time.perf_counter_ns()
    state.fill_mask(words)
    first_inside_us = (time.perf_counter_ns() - t) / 1e3
    inside = step_mask_us(state, words)
    state.commit_bytes(b"q" * (n - 1400))
    near = step_mask_us(state, words)
    grown = rss_mib() - before
    print(f"{n:>8} {projection:>10} {compile_ms:>11.1f} {grown:>8.1f} {first_us:>14.1f} {first_inside_us:>16.1f} "
          f"{inside:>13.1f} {near:>17.1f}")
    del os.environ["ZORVANE_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION"]


def main():
    table = json.load(gzip.open(ROOT / "tests" / "data" / "llama3-128k.json.gz"))
    special = set(table["special_token_ids"])
    vocab = Vocab.from_id_to_bytes({i: bytes.fromhex(h) for i, h in table["tokens"] if i not in special})
    # Warm the vocabulary's derived tables so that the figures are per grammar.
    Grammar.from_zorv("start s; t s ::= 'a';").compile(vocab, optimization=Optimization.FAST_BUILD)
    print("WORD ':' NUM, WORD = [a-z]{0,N}")
    print(HEADER)
    for n in BOUNDS:
        source = f"start s; nt s ::= WORD ':' NUM; t WORD ::= /[a-z]{{0,{n}}}/; t NUM ::= /[0-9]+/;"
        measure(Grammar.from_zorv(source), vocab, n, b"")
    print('JSON {"type":"string","maxLength":N}')
    print(HEADER)
    for n in BOUNDS:
        measure(Grammar.from_json_schema({"type": "string", "maxLength": n}), vocab, n, b'"')
    print('JSON {"type":"string","maxLength":N}, residual mask projection on and off')
    print(f"{'bound':>8} {'projection':>10} {'compile_ms':>11} {'rss_mib':>8} {'first_mask_us':>14} "
          f"{'first_inside_us':>16} {'step_1000_us':>13} {'step_near_end_us':>17}")
    for n in [4096, 10_000, 100_000]:
        for projection in ["on", "off"]:
            measure_projection(vocab, n, projection)


if __name__ == "__main__":
    main()
