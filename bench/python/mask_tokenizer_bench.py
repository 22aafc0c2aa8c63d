"""The residual mask tokenizer of giant JSON strings over the Llama-3
vocabulary: what building it costs and how fast the first masks come.

For each schema the compile runs twice in fresh processes, with the residual
mask projection on and off (off, no mask tokenizer is built), so the
differences between the two rows are the mask tokenizer's own build time and
resident memory. Per row: FAST_BUILD compile time, resident-memory growth
over compile and the masks, the first mask at the start, the first mask
inside the giant (after 1000 characters, uncached) and the median decoding
step there (commit one character, fill the mask). Where the module prints
the residual projection's profile lines, the mask tokenizer's own build
time and state count follow.

Run from the repository root with the module importable, e.g.
  PYTHONPATH=build/python:python python3 bench/python/mask_tokenizer_bench.py
"""

import gzip
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent

CASES = {
    "string 4096": ({"type": "string", "maxLength": 4096}, b'"', b"q"),
    "string 10^5": ({"type": "string", "maxLength": 100_000}, b'"', b"q"),
    "string 10^9": ({"type": "string", "maxLength": 1_000_000_000}, b'"', b"q"),
    "pattern 9999": ({"type": "string", "pattern": "^([a-z][0-9])*$", "maxLength": 9999}, b'"', b"a1"),
    "two giants": ({"type": "object", "properties": {"a": {"type": "string", "maxLength": 10000},
                                                     "b": {"type": "string", "maxLength": 6000}},
                    "required": ["a", "b"], "additionalProperties": False}, b'{"a": "', b"t"),
}


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def one(name):
    """Runs one case in this process and prints its figures as JSON."""
    from zorvane import Grammar, Optimization, Vocab

    schema, opening, unit = CASES[name]
    table = json.load(gzip.open(ROOT / "tests" / "data" / "llama3-128k.json.gz"))
    special = set(table["special_token_ids"])
    vocab = Vocab.from_id_to_bytes({i: bytes.fromhex(h) for i, h in table["tokens"] if i not in special})
    Grammar.from_zorv("start s; t s ::= 'a';").compile(vocab, optimization=Optimization.FAST_BUILD)
    grammar = Grammar.from_json_schema(schema)
    # The module's profile lines go to the process's standard error: catch
    # them in a file for the duration of the compile and the masks.
    saved = os.dup(2)
    with tempfile.TemporaryFile() as err:
        os.dup2(err.fileno(), 2)
        try:
            before = rss_mib()
            t = time.perf_counter()
            c = grammar.compile(vocab, optimization=Optimization.FAST_BUILD)
            compile_ms = (time.perf_counter() - t) * 1e3
            words = np.zeros(c.mask_len(), dtype=np.int32)
            state = c.start()
            t = time.perf_counter_ns()
            state.fill_mask(words)
            first_us = (time.perf_counter_ns() - t) / 1e3
            state.commit_bytes(opening + unit * (1000 // len(unit)))
            t = time.perf_counter_ns()
            state.fill_mask(words)
            inside_us = (time.perf_counter_ns() - t) / 1e3
            steps = []
            for i in range(100):
                t = time.perf_counter_ns()
                state.commit_bytes(unit[i % len(unit):i % len(unit) + 1])
                state.fill_mask(words)
                steps.append(time.perf_counter_ns() - t)
            grown = rss_mib() - before
        finally:
            os.dup2(saved, 2)
            os.close(saved)
        err.seek(0)
        profile = err.read().decode(errors="replace")
    build = re.findall(r"virtual_residual_projection_phases\] .*total_ms=([0-9.]+) states=(\d+)", profile)
    print(json.dumps({"compile_ms": compile_ms, "rss_mib": grown, "first_us": first_us, "inside_us": inside_us,
                      "step_us": float(np.median(steps)) / 1e3,
                      "build_ms": sum(float(b[0]) for b in build) if build else None,
                      "states": int(build[-1][1]) if build else None}))


def main():
    print(f"{'case':>13} {'projection':>10} {'compile_ms':>11} {'rss_mib':>8} {'first_mask_us':>14} "
          f"{'first_inside_us':>16} {'step_us':>8} {'mask_tok_ms':>12} {'mask_states':>12}")
    for name in CASES:
        for projection in ["on", "off"]:
            env = dict(os.environ, ZORVANE_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION=projection,
                       ZORVANE_PROFILE_DYNAMIC_VIRTUAL_RESIDUAL_PROJECTION="1")
            out = subprocess.run([sys.executable, __file__, "--one", name], env=env, capture_output=True, text=True)
            if out.returncode != 0:
                print(f"{name:>13} {projection:>10} failed: {out.stderr.strip()[-300:]}")
                continue
            r = json.loads(out.stdout.strip().splitlines()[-1])
            build = "-" if r["build_ms"] is None else f"{r['build_ms']:.1f}"
            states = "-" if r["states"] is None else str(r["states"])
            print(f"{name:>13} {projection:>10} {r['compile_ms']:>11.1f} {r['rss_mib']:>8.1f} {r['first_us']:>14.1f} "
                  f"{r['inside_us']:>16.1f} {r['step_us']:>8.1f} {build:>12} {states:>12}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--one":
        one(sys.argv[2])
    else:
        main()
