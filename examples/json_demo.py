"""Constrained JSON generation: a zorv grammar, the Llama-3 vocabulary and
seeded random logits stand in for a model. Every step asks the constraint for
the mask of allowed next tokens, picks the best-scoring allowed token and
commits it, until the text is a complete JSON document.

Run from the repository root: python3 examples/json_demo.py [seed]
"""

import gzip
import json
import pathlib
import sys
import time

import numpy as np

from zorvane import Grammar, Optimization, Vocab

# A person record: fixed keys, bounded strings and lists, so every walk ends.
PERSON_ZORV = r"""
start person;
nt person ::= '{' '"name":' NAME ',' '"age":' AGE ',' '"tags":' tags '}';
nt tags ::= '[' ']' | '[' TAG ']' | '[' TAG ',' TAG ']' | '[' TAG ',' TAG ',' TAG ']';
t NAME ::= /"[A-Z][a-z]{1,8} [A-Z][a-z]{1,10}"/;
t AGE ::= /[1-9][0-9]?/;
t TAG ::= /"[a-z]{2,8}"/;
"""

DATA = pathlib.Path(__file__).resolve().parent.parent / "tests" / "data" / "llama3-128k.json.gz"


def load_vocab(path=DATA):
    """The Llama-3 byte vocabulary; control tokens are left out."""
    table = json.load(gzip.open(path))
    special = set(table["special_token_ids"])
    id_to_bytes = {i: bytes.fromhex(h) for i, h in table["tokens"] if i not in special}
    return Vocab.from_id_to_bytes(id_to_bytes), id_to_bytes


def allowed_ids(words, n_tokens):
    """Token ids whose bit is set in the packed int32 mask."""
    bits = np.unpackbits(words.view(np.uint8), bitorder="little")[:n_tokens]
    return np.flatnonzero(bits)


def generate(seed=0, max_tokens=64):
    vocab, id_to_bytes = load_vocab()
    start = time.perf_counter()
    constraint = Grammar.from_zorv(PERSON_ZORV).compile(vocab, optimization=Optimization.FAST_BUILD)
    compile_s = time.perf_counter() - start

    rng = np.random.default_rng(seed)
    n_tokens = max(id_to_bytes) + 1
    state = constraint.start()
    words = np.zeros(constraint.mask_len(), dtype=np.int32)
    out = bytearray()
    mask_ns = []
    while not state.is_accepting() and len(mask_ns) < max_tokens:
        t0 = time.perf_counter_ns()
        state.fill_mask(words)
        mask_ns.append(time.perf_counter_ns() - t0)
        ids = allowed_ids(words, n_tokens)
        logits = rng.standard_normal(len(ids))  # the model's scores of the allowed tokens
        token = int(ids[np.argmax(logits)])
        state.commit_token(token)
        out += id_to_bytes[token]
    return out.decode(), compile_s, mask_ns


def main():
    seed = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    text, compile_s, mask_ns = generate(seed)
    json.loads(text)  # the output is valid JSON
    print(text)
    print(f"compile: {compile_s * 1e3:.1f} ms")
    print(f"tokens: {len(mask_ns)}, mask time per token: "
          f"mean {np.mean(mask_ns) / 1e3:.1f} us, max {np.max(mask_ns) / 1e3:.1f} us")


if __name__ == "__main__":
    main()
