"""Long byte commits and forced continuations: one `commit_bytes` call must
leave the state exactly where the same bytes committed in pieces leave it
(masks, acceptance, rejection), also across the engine's internal piece
boundaries; and `forced()` answers only tokens that are forced, also when
its work budget cuts an ambiguous run short."""

import random

import pytest

from zorvane import Grammar, Optimization, Vocab
from conftest import JSON_LARK

# Every single byte, plus a few longer tokens so that forced bytes can be
# split into multi-byte tokens.
LONG_TOKENS = [b"he", b"hell", b"ab", b"abc", b"aa", b"wor", b"[[", b"]]"]
ID_TO_BYTES = {i: bytes([i]) for i in range(256)}
ID_TO_BYTES.update({256 + i: t for i, t in enumerate(LONG_TOKENS)})


@pytest.fixture(scope="module")
def vocab():
    return Vocab.from_id_to_bytes(ID_TO_BYTES)




def _json_doc(rng, depth=0):
    kind = rng.randrange(6 if depth < 4 else 3)
    if kind == 0:
        return '"' + "".join(rng.choice("ab \\n") for _ in range(rng.randrange(300))).replace("\\", "\\\\") + '"'
    if kind == 1:
        return "-" * rng.randrange(2) + "7" * rng.randrange(1, 300)
    if kind == 2:
        return rng.choice(["true", "false", "null"])
    ws = " " * rng.randrange(40)
    items = [_json_doc(rng, depth + 1) for _ in range(rng.randrange(4))]
    if kind == 3:
        return "[" + ws + ("," + ws).join(items) + ws + "]"
    pairs = [f'"k{i}"{ws}:{ws}{v}' for i, v in enumerate(items)]
    return "{" + ws + ",".join(pairs) + "}"


# (name, grammar factory, texts); texts are longer than the commit engine's
# 256-byte pieces, with terminals and ignored runs across piece boundaries.
CASES = [
    ("schema_nested_arrays", lambda: Grammar.from_json_schema({"type": "array", "items": {"$ref": "#"}}),
     [b"[" * 700 + b"]" * 700, b"[" * 600 + b"]" * 599, b"[" * 300 + b"]" * 301]),
    ("zorv_parens", lambda: Grammar.from_zorv("start s; nt s ::= '(' s ')' | 'a';"),
     [b"(" * 600 + b"a" + b")" * 600, b"(" * 400 + b"a" + b")" * 399, b"(" * 300 + b")"]),
    ("zorv_longest_word", lambda: Grammar.from_zorv(
        "start s; ignore ws; t ws ::= ' '+; nt s ::= w w*; t w ::= /[a-z]+/ | 'x';"),
     [b"x" * 300 + b" " * 300 + b"ab" * 200, b" " * 10 + b"q" * 700]),
    ("lark_json", lambda: Grammar.from_lark(JSON_LARK),
     [_json_doc(random.Random(seed)).encode() for seed in range(6)] + [b"[" * 500 + b"1" + b"]" * 500]),
    ("schema_long_min_length", lambda: Grammar.from_json_schema({"type": "string", "minLength": 5000}),
     [b'"' + b"q" * 5000 + b'"', b'"' + b"q" * 4999 + b'"', b'"' + b"q" * 6000]),
]


def _commit_in_pieces(state, data, sizes):
    """Commits `data` in pieces of the sizes drawn from `sizes`; answers the
    offset of the piece that failed, or None."""
    at = 0
    while at < len(data):
        n = sizes()
        try:
            state.commit_bytes(data[at:at + n])
        except ValueError:
            return at
        at += n
    return None


def _outcome(state):
    if state.is_rejected():
        return ("rejected",)
    return (state.is_accepting(), state.mask().tobytes())


@pytest.mark.parametrize("name,make,texts", CASES, ids=[c[0] for c in CASES])
def test_one_call_equals_the_same_bytes_in_pieces(vocab, name, make, texts):
    constraint = make().compile(vocab, optimization=Optimization.FAST_BUILD)
    rng = random.Random(name)
    for data in texts:
        # Whole text, and a prefix ending inside a piece of the engine.
        for cut in (len(data), len(data) * 2 // 3):
            text = data[:cut]
            whole = constraint.start()
            try:
                whole.commit_bytes(text)
                whole_failed = False
            except ValueError:
                whole_failed = True
            assert whole_failed == whole.is_rejected(), (name, cut)
            for sizes in (lambda: 1, lambda: 64, lambda: rng.randrange(1, 400)):
                pieces = constraint.start()
                failed_at = _commit_in_pieces(pieces, text, sizes)
                assert (failed_at is not None) == whole_failed, (name, cut)
                assert _outcome(pieces) == _outcome(whole), (name, cut)


def _allowed(state):
    return [int(t) for t in state.mask().nonzero()[0]]


def _forced_is_sound(state, forced):
    """Whether every answered token is forced: either each one is the only
    token the mask allows at its turn, or every byte of their concatenation
    is the first byte of every allowed token with bytes at its turn."""
    s = state.clone()
    singles = True
    for t in forced:
        if _allowed(s) != [t]:
            singles = False
            break
        s.commit_token(t)
    if singles:
        return True
    s = state.clone()
    for b in b"".join(ID_TO_BYTES[t] for t in forced):
        firsts = {ID_TO_BYTES[t][0] for t in _allowed(s) if t in ID_TO_BYTES and ID_TO_BYTES[t]}
        if firsts != {b}:
            return False
        s.commit_bytes(bytes([b]))
        if s.is_rejected():
            return False
    return True


FORCED_CASES = [
    # (grammar factory, bytes committed first, expected forced bytes or None
    # when only soundness is checked)
    (lambda: Grammar.from_zorv("start s; nt s ::= 'x' 'abc'{40} 'y';"), b"", b"x" + b"abc" * 40 + b"y"),
    (lambda: Grammar.from_zorv("start s; nt s ::= 'hello' ' ' ('world' | 'there');"), b"", b"hello "),
    (lambda: Grammar.from_zorv("start s; nt s ::= 'hello' ' ' ('world' | 'there');"), b"hello w", b"orld"),
    (lambda: Grammar.from_zorv("start s; nt s ::= 'xy' 'c' | 'xy' 'd';"), b"", b"xy"),
    # "abc" could still begin with the forced "ab": the split is ambiguous and
    # no single token is allowed, so nothing is answered.
    (lambda: Grammar.from_zorv("start s; nt s ::= 'ab' 'c' | 'ab' 'd';"), b"", b""),
    (lambda: Grammar.from_zorv("start s; nt s ::= 'a' | 'b';"), b"", b""),
    (lambda: Grammar.from_json_schema({"const": "q" * 300}), b"", b'"' + b"q" * 300 + b'"'),
    (lambda: Grammar.from_json_schema({"type": "array", "items": {"$ref": "#"}}), b"[" * 300, b""),
    (lambda: Grammar.from_lark('start: "[" "[" x "]"\nx: "a" | "b"'), b"[", b"["),
]


@pytest.mark.parametrize("case", range(len(FORCED_CASES)))
def test_forced_answers_only_forced_tokens(vocab, case):
    make, prefix, expected = FORCED_CASES[case]
    constraint = make().compile(vocab, optimization=Optimization.FAST_BUILD)
    state = constraint.start()
    if prefix:
        state.commit_bytes(prefix)
    forced = state.forced()
    assert _forced_is_sound(state, forced), forced
    if expected is not None:
        assert b"".join(ID_TO_BYTES[t] for t in forced) == expected


@pytest.mark.parametrize("make,full", [
    (lambda: Grammar.from_zorv("start s; nt s ::= 'a'{100,400} 'a'{100,400};"), 800),
    (lambda: Grammar.from_lark('start: "a"~100..99999999 "a"~100..99999999'), 10000),
], ids=["zorv_bounded_repeats", "lark_huge_repeats"])
def test_forced_stops_at_its_work_budget_with_a_sound_prefix(vocab, make, full):
    # Two repeats of one letter keep one parse per split of the letters, so
    # every step of the forced run costs more than the last. Without a budget
    # `forced` runs to the end of the letters (`full`, or its 10,000-step
    # limit), in seconds to hours; the budget cuts the run short, and what it
    # answers is forced.
    constraint = make().compile(vocab, optimization=Optimization.FAST_BUILD)
    state = constraint.start()
    forced = state.forced()
    text = b"".join(ID_TO_BYTES[t] for t in forced)
    assert 200 <= len(text) < full
    assert text == b"a" * len(text)
    assert _forced_is_sound(state, forced)
