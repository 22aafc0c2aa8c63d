"""The two parsers of FAST_BUILD compiles side by side on the Llama-3
vocabulary: the LR table (default) and the template parser
(ZORVANE_DYNAMIC_TEMPLATE_DFA=1, read at each compile). For a Lark JSON
grammar and a JSON Schema: compile time of each (the vocabulary's derived
tables are built by the first compile, so the LR compile also pays for
those), and mask time per token over seeded random walks that sample allowed
tokens, with the masks of both checked equal at every step.

Run from the repository root with the module importable, e.g.
  PYTHONPATH=build/python:python python3 bench/python/template_switch_bench.py [walks]
"""

import gzip
import json
import os
import pathlib
import sys
import time

import numpy as np

from zorvane import Grammar, Optimization, Vocab

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))
from test_template_switch import JSON_LARK, SCHEMA  # noqa: E402

SWITCH = "ZORVANE_DYNAMIC_TEMPLATE_DFA"


def compile_with(make, vocab, switch):
    if switch:
        os.environ[SWITCH] = "1"
    else:
        os.environ.pop(SWITCH, None)
    start = time.perf_counter()
    c = make().compile(vocab, optimization=Optimization.FAST_BUILD)
    return c, time.perf_counter() - start


def main():
    walks = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    table = json.load(gzip.open(ROOT / "tests" / "data" / "llama3-128k.json.gz"))
    special = set(table["special_token_ids"])
    vocab = Vocab.from_id_to_bytes({i: bytes.fromhex(h) for i, h in table["tokens"] if i not in special})
    for name, make in [("lark json", lambda: Grammar.from_lark(JSON_LARK)),
                       ("json schema", lambda: Grammar.from_json_schema(SCHEMA))]:
        lr, lr_s = compile_with(make, vocab, False)
        tpl, tpl_s = compile_with(make, vocab, True)
        os.environ.pop(SWITCH, None)
        rng = np.random.default_rng(11)
        steps, lr_mask_s, tpl_mask_s = 0, 0.0, 0.0
        for _ in range(walks):
            a, b = lr.start(), tpl.start()
            for _ in range(80):
                t0 = time.perf_counter()
                ma = a.mask()
                t1 = time.perf_counter()
                mb = b.mask()
                t2 = time.perf_counter()
                lr_mask_s += t1 - t0
                tpl_mask_s += t2 - t1
                assert np.array_equal(ma, mb)
                ok = np.flatnonzero(ma)
                if len(ok) == 0:
                    break
                token = int(rng.choice(ok))
                a.commit_token(token)
                b.commit_token(token)
                steps += 1
        print(f"{name}: compile lr {lr_s * 1e3:.1f} ms template {tpl_s * 1e3:.1f} ms; "
              f"mask per token lr {lr_mask_s / max(steps, 1) * 1e6:.0f} us "
              f"template {tpl_mask_s / max(steps, 1) * 1e6:.0f} us over {steps} steps (masks equal)")


if __name__ == "__main__":
    main()
