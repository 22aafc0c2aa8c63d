"""JSON strings with a large minLength and no maxLength, through the Python API
over the Llama-3 vocabulary: FAST_BUILD compile time and resident-memory
growth for bounds from 4096 to 10^11 (the parser counts chunk terminals, so
both should stay flat in N), the first mask, the median decoding step (commit
one letter, fill the mask) after 1000 letters, and for bounds up to 10^5 the
time to commit the N letters in one call and in 64-byte calls. The same for
an array whose items are such strings.

Run from the repository root with the module importable, e.g.
  PYTHONPATH=build/python:python python3 bench/python/min_length_bench.py
"""

import gzip
import json
import pathlib
import time

from giant_terminal_bench import compile_and_first_mask, step_mask_us
from zorvane import Grammar, Optimization, Vocab

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
BOUNDS = [4096, 5000, 20_000, 99_999, 1_000_000, 99_999_999_999]
SHAPES = [
    ("string", lambda n: {"type": "string", "minLength": n}, b'"'),
    ("array_items", lambda n: {"type": "array", "items": {"type": "string", "minLength": n}}, b'["'),
]


def commit_ms(start, opening, n, piece):
    state = start.clone()
    state.commit_bytes(opening)
    t = time.perf_counter()
    for i in range(0, n, piece):
        state.commit_bytes(b"q" * min(piece, n - i))
    elapsed = (time.perf_counter() - t) * 1e3
    state.commit_bytes(b'"')  # exactly n letters: the closing quote is taken
    return elapsed


def measure(vocab, make, opening, n):
    compile_ms, grown, words, state, first_us = compile_and_first_mask(Grammar.from_json_schema(make(n)), vocab)
    start = state.clone()
    state.commit_bytes(opening + b"q" * 1000)
    step = step_mask_us(state, words)
    whole = pieces = ""
    if n <= 100_000:
        whole = f"{commit_ms(start, opening, n, n):.1f}"
        pieces = f"{commit_ms(start, opening, n, 64):.1f}"
    print(f"{n:>12} {compile_ms:>11.1f} {grown:>8.1f} {first_us:>14.1f} {step:>13.1f} {whole:>15} {pieces:>16}")


def main():
    table = json.load(gzip.open(ROOT / "tests" / "data" / "llama3-128k.json.gz"))
    special = set(table["special_token_ids"])
    vocab = Vocab.from_id_to_bytes({i: bytes.fromhex(h) for i, h in table["tokens"] if i not in special})
    # Warm the vocabulary's derived tables so that the figures are per grammar.
    Grammar.from_zorv("start s; t s ::= 'a';").compile(vocab, optimization=Optimization.FAST_BUILD)
    for name, make, opening in SHAPES:
        print(f"{name}: {json.dumps(make('N'))}")
        print(f"{'bound':>12} {'compile_ms':>11} {'rss_mib':>8} {'first_mask_us':>14} {'step_1000_us':>13} "
              f"{'commit_once_ms':>15} {'commit_64s_ms':>16}")
        for n in BOUNDS:
            measure(vocab, make, opening, n)


if __name__ == "__main__":
    main()
