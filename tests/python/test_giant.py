"""Giant terminals on the fast-build road: [a-z]{0,10000} is lexed by counting,
alone and beside other terminals; exactly 10000 letters are taken and every
mask equals the tokens whose commit succeeds. A JSON string with maxLength
10000 (one residual terminal), two giants in one grammar and a large repeat
of a two-letter word (counted word by word) behave the same way. Residual
giants give brute-force masks with the residual mask projection on and off
(off, masks walk the counting runtimes). An exact-count giant beside one
with minimum 0 (both counted by repeat runtimes) is checked the same way."""

import random

import numpy as np
import pytest

from _zorvane import DynamicConstraint, Grammar, Optimization, Vocab

TEXTS = [chr(c) for c in range(ord("a"), ord("z") + 1)] + [str(d) for d in range(10)] + [
    "ab", "xyz", "abcdefghij", "a:", ":", ":1", "q1", "42", " ", "k" * 7, "m" * 64]
ID_TO_BYTES = {i: t.encode() for i, t in enumerate(TEXTS)}


@pytest.fixture(scope="module")
def vocab():
    return Vocab.from_id_to_bytes(ID_TO_BYTES)


def compile_fast(source, vocab):
    return Grammar.from_zorv(source).compile(vocab, optimization=Optimization.FAST_BUILD)


def brute_force(state):
    allowed = []
    for token in ID_TO_BYTES:
        probe = state.clone()
        try:
            probe.commit_token(token)
        except ValueError:
            continue
        allowed.append(token)
    return allowed


def assert_mask_is_brute_force(state, where):
    got = np.flatnonzero(state.mask()[: len(ID_TO_BYTES)]).tolist()
    assert got == brute_force(state), where


ALONE = "start s; t s ::= /[a-z]{0,10000}/;"
BESIDE = "start s; nt s ::= WORD ':' NUM | NUM; t WORD ::= /[a-z]{0,10000}/; t NUM ::= /[0-9]+/;"


JSON = {"type": "string", "maxLength": 10000}


@pytest.mark.parametrize("source", [ALONE, BESIDE, JSON], ids=["alone", "beside", "json_max_length"])
def test_bound_and_masks(vocab, source):
    if source is JSON:
        c = Grammar.from_json_schema(source).compile(vocab, optimization=Optimization.FAST_BUILD)
    else:
        c = compile_fast(source, vocab)
    state = c.start()
    assert_mask_is_brute_force(state, "start")
    if source is JSON:
        state.commit_bytes(b'"')
    for chunk, where in [("a" * 5000, 5000), ("b" * 4990, 9990), ("c" * 9, 9999), ("z", 10000)]:
        state.commit_bytes(chunk.encode())
        assert_mask_is_brute_force(state, where)
    over = state.clone()
    with pytest.raises(ValueError):
        over.commit_bytes(b"z")
    if source == ALONE:
        assert state.is_accepting()
        return
    assert not state.is_accepting()
    state.commit_bytes(b'"' if source is JSON else b":7")
    assert state.is_accepting()


def test_letter_10001_is_refused_in_one_commit(vocab):
    c = compile_fast(ALONE, vocab)
    state = c.start()
    with pytest.raises(ValueError):
        state.commit_bytes(b"q" * 10001)
    state = c.start()
    state.commit_bytes(b"q" * 10000)
    assert state.is_accepting()


def test_two_giants_and_repeated_words(vocab):
    c = compile_fast("start s; nt s ::= WORD ':' PAIRS; t WORD ::= /[a-z]{0,10000}/; "
                     "t PAIRS ::= /(ab){0,5000}/;", vocab)
    state = c.start()
    assert_mask_is_brute_force(state, "start")
    over = state.clone()
    with pytest.raises(ValueError):
        over.commit_bytes(b"q" * 10001)
    state.commit_bytes(b"q" * 10000 + b":")
    assert_mask_is_brute_force(state, "after the colon")
    state.commit_bytes(b"ab" * 4999 + b"a")
    assert_mask_is_brute_force(state, "one letter before the bound")
    state.commit_bytes(b"b")
    assert_mask_is_brute_force(state, "at the bound")
    assert state.is_accepting()
    with pytest.raises(ValueError):
        state.clone().commit_bytes(b"a")


EXACT_THEN_ZERO_MIN = "start s; nt s ::= W P; t W ::= /a{4096}/; t P ::= /b{0,4096}/;"
EXACT_OR_ZERO_MIN = "start s; nt s ::= W | P; t W ::= /a{4096}/; t P ::= /b{0,4096}/;"
LARK_EXACT_THEN_ZERO_MIN = 'start: A B\nA: "a"~4096\nB: "b"~0..4096\n'
SEQUENCE_PREFIXES = [b"", b"a", b"a" * 4095, b"a" * 4096, b"a" * 4096 + b"b" * 4000, b"a" * 4096 + b"b" * 4096]
CHOICE_PREFIXES = [b"", b"a" * 4095, b"a" * 4096, b"b", b"b" * 4096]


@pytest.mark.parametrize("road", ["fast_build", "dynamic"])
@pytest.mark.parametrize("language, source, prefixes", [
    ("zorv", EXACT_THEN_ZERO_MIN, SEQUENCE_PREFIXES),
    ("zorv", EXACT_OR_ZERO_MIN, CHOICE_PREFIXES),
    ("lark", LARK_EXACT_THEN_ZERO_MIN, SEQUENCE_PREFIXES),
], ids=["sequence", "choice", "lark"])
def test_exact_count_giant_beside_a_zero_minimum_giant(language, source, prefixes, road):
    """The masks once left out the exact-count giant's tokens although they
    commit (an empty start mask for the sequence): masks equal brute force at
    the start, inside it and across into the other giant, on both roads."""
    small = {0: b"a", 1: b"b", 2: b"aa"}
    v = Vocab.from_id_to_bytes(small)
    if road == "dynamic":
        build = DynamicConstraint.from_lark if language == "lark" else DynamicConstraint.from_zorv_grammar
        constraint = build(source, v)
    else:
        grammar = Grammar.from_lark(source) if language == "lark" else Grammar.from_zorv(source)
        constraint = grammar.compile(v, optimization=Optimization.FAST_BUILD)

    def after(prefix):  # dynamic states have no clone: start again
        state = constraint.start()
        state.commit_bytes(prefix)
        return state

    for prefix in prefixes:
        allowed = []
        for token in small:
            try:
                after(prefix).commit_token(token)
            except ValueError:
                continue
            allowed.append(token)
        assert np.flatnonzero(after(prefix).mask()[: len(small)]).tolist() == allowed, len(prefix)
    assert after(prefixes[-1]).is_accepting()


PROJECTION = "ZORVANE_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION"
# (grammar, opening bytes, the giant's characters repeated, marks in characters)
WALKS = {
    "alone": (ALONE, b"", "q", (0, 5000, 9990, 9999, 10000)),
    "among_others": ("start s; nt s ::= WORD ( ',' NUM )*; t WORD ::= /[a-z]{0,10000}/; t NUM ::= /[0-9]+/;",
                     b"", "w", (0, 5000, 9990, 9999, 10000)),
    "json_string": (JSON, b'"', "s", (0, 5000, 9990, 9999, 10000)),
    "json_pattern": ({"type": "string", "pattern": "^([a-z][0-9])*$", "maxLength": 9999}, b'"', "a1",
                     (0, 5000, 9990, 9998)),
    "two_json_giants": ({"type": "object", "properties": {"a": {"type": "string", "maxLength": 10000},
                                                          "b": {"type": "string", "maxLength": 6000}},
                         "required": ["a", "b"], "additionalProperties": False}, b'{"a": "', "t",
                        (0, 5000, 9990, 9999, 10000)),
    "exact_then_zero_min": (EXACT_THEN_ZERO_MIN, b"", "a", (0, 1, 4095, 4096)),
    "across_into_zero_min": (EXACT_THEN_ZERO_MIN, b"a" * 4096, "b", (0, 1, 4000, 4096)),
    "three_repeats": ("start s; nt s ::= W P C; t W ::= /a{4096}/; t P ::= /(bc){0,4096}/; t C ::= /c{4100}/;",
                      b"a" * 4096 + b"bcbc", "c", (0, 1, 4099, 4100)),
}


@pytest.mark.parametrize("projection", ["on", "off"])
@pytest.mark.parametrize("name", list(WALKS))
def test_masks_along_walks_with_projection_on_and_off(vocab, monkeypatch, name, projection):
    """At each mark and along short random walks of allowed tokens from it
    (which reach the bound and leave the giant), masks equal brute force."""
    monkeypatch.setenv(PROJECTION, projection)
    source, opening, unit, marks = WALKS[name]
    grammar = Grammar.from_json_schema(source) if isinstance(source, dict) else Grammar.from_zorv(source)
    c = grammar.compile(vocab, optimization=Optimization.FAST_BUILD)
    rng = random.Random(20261217)
    state = c.start()
    state.commit_bytes(opening)
    done = 0
    for mark in marks:
        state.commit_bytes("".join(unit[i % len(unit)] for i in range(done, mark)).encode())
        done = mark
        assert_mask_is_brute_force(state, (name, projection, mark))
        probe = state.clone()
        for step in range(5):
            allowed = brute_force(probe)
            if not allowed:
                break
            probe.commit_token(rng.choice(allowed))
            assert_mask_is_brute_force(probe, (name, projection, mark, step))
