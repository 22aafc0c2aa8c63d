"""BALANCED compiles on the bounded-template road (the dynamic road with a
vocabulary partition and the template parser) and must decode exactly as
FAST_BUILD: equal masks, commit answers and acceptance along seeded random
walks, for zorv, Lark, EBNF and JSON Schema grammars over Llama-3. Also the
vocabulary-partition forms of DynamicConstraint and the VocabPartition
class, and the refusals of the roads that are not built."""

import json

import numpy as np
import pytest

import _zorvane
from _zorvane import (BoundaryTriggerDetail, DynamicConstraint, Grammar, Optimization, Vocab,
                      VocabPartition)

from conftest import JSON_LARK, JSON_ZORV

internal = _zorvane._internal

SCHEMA = {
    "type": "object",
    "properties": {
        "name": {"type": "string", "maxLength": 6},
        "age": {"type": "integer", "minimum": 0},
        "tags": {"type": "array", "items": {"enum": ["a", "bc", "def"]}, "maxItems": 2},
        "ok": {"type": "boolean"},
    },
    "required": ["name"],
    "additionalProperties": False,
}

EBNF = r'''
root ::= "(" expr ")" | expr
expr ::= term (("+" | "-") term)*
term ::= [0-9]+ | "x" | "(" expr ")"
'''

GRAMMARS = {
    "zorv": lambda: Grammar.from_zorv(JSON_ZORV),
    "lark": lambda: Grammar.from_lark(JSON_LARK),
    "ebnf": lambda: Grammar.from_ebnf(EBNF),
    "json schema": lambda: Grammar.from_json_schema(SCHEMA),
}


def walk_equal(a_start, b_start, ids, seed, rounds, steps):
    """Equal masks before every commit and equal answers after it; mostly
    allowed tokens, sometimes any token."""
    rng = np.random.default_rng(seed)
    committed = 0
    for _ in range(rounds):
        a, b = a_start(), b_start()
        trail = []
        for _ in range(steps):
            ma, mb = a.mask(), b.mask()
            assert np.array_equal(ma, mb), (trail, np.flatnonzero(ma != mb)[:10])
            ok = np.flatnonzero(ma)
            token = int(rng.choice(ids)) if len(ok) == 0 or rng.random() < 0.05 else int(rng.choice(ok))
            trail.append(token)
            outcomes = []
            for state in (a, b):
                try:
                    state.commit_token(token)
                    outcomes.append(None)
                except ValueError as e:
                    outcomes.append(str(e))
            assert outcomes[0] == outcomes[1], trail
            if outcomes[0] is not None:
                break
            committed += 1
            assert a.is_accepting() == b.is_accepting(), trail
    assert committed > rounds // 2  # the walks did step


@pytest.fixture(scope="module")
def llama3_vocab(llama3):
    vocab, id_to_bytes = llama3
    return vocab, sorted(id_to_bytes)


@pytest.mark.parametrize("name", GRAMMARS)
def test_balanced_masks_equal_fast_build(name, llama3_vocab):
    vocab, ids = llama3_vocab
    fast = GRAMMARS[name]().compile(vocab, optimization=Optimization.FAST_BUILD)
    balanced = GRAMMARS[name]().compile(vocab, optimization=Optimization.BALANCED, end_tokens=[128001])
    assert internal.parser_backend(balanced) == internal.ParserBackend.TEMPLATE_DFA
    assert balanced.mask_len() == 128001 // 32 + 1
    # Without its end token the BALANCED constraint answers as FAST_BUILD;
    # compare over the vocabulary's ids.
    balanced_plain = GRAMMARS[name]().compile(vocab, optimization=Optimization.BALANCED)
    walk_equal(fast.start, balanced_plain.start, ids, seed=len(name), rounds=12, steps=40)


def test_balanced_keeps_end_tokens(llama3_vocab):
    vocab, _ = llama3_vocab
    c = Grammar.from_json_schema({"type": "boolean"}).compile(vocab, optimization=Optimization.BALANCED,
                                                              end_tokens=[128009])
    s = c.start()
    s.commit_bytes(b"true")
    assert s.mask()[128009]
    s.commit_token(128009)
    assert s.is_accepting()


@pytest.mark.parametrize("make,source", [
    (DynamicConstraint.from_json_schema, json.dumps(SCHEMA)),
    (DynamicConstraint.from_lark, JSON_LARK),
    (DynamicConstraint.from_ebnf, EBNF),
    (lambda s, v, vocab_partition: DynamicConstraint.from_zorv_grammar(s, v, vocab_partition=vocab_partition),
     JSON_ZORV),
])
def test_dynamic_vocab_partition_masks_equal(make, source, llama3_vocab):
    vocab, ids = llama3_vocab
    plain = make(source, vocab, vocab_partition=False)
    quotient = make(source, vocab, vocab_partition=True)
    assert quotient.mask_len() == plain.mask_len()
    walk_equal(plain.start, quotient.start, ids, seed=7, rounds=8, steps=40)


def test_partition_classes_agree_with_masks(llama3_vocab):
    """Every member of a class gets the same mask bit as its representative
    along walks of the FAST_BUILD constraint; tokens of no class are never
    allowed."""
    vocab, ids = llama3_vocab
    p = VocabPartition.from_json_schema(json.dumps(SCHEMA), vocab)
    to_class = np.array(p.original_to_class(), dtype=np.int64)
    classes = p.classes()
    assert sorted(t for c in classes for t in c) == sorted(np.flatnonzero(to_class != 4294967295))
    reps = np.array([p.representative(c) for c in range(p.num_classes)])
    assert all(p.class_of(int(r)) == c for c, r in enumerate(reps))
    fast = Grammar.from_json_schema(SCHEMA).compile(vocab, optimization=Optimization.FAST_BUILD)
    rng = np.random.default_rng(5)
    n = len(to_class)
    classed = to_class != 4294967295
    for _ in range(6):
        s = fast.start()
        for _ in range(30):
            m = s.mask(max(n, len(s.mask())))[:n]
            assert not m[~classed].any()
            assert np.array_equal(m[classed], m[reps[to_class[classed]]])
            ok = np.flatnonzero(m)
            if len(ok) == 0:
                break
            s.commit_token(int(rng.choice(ok)))
    # Expansion of the all-ones internal mask sets exactly the classed tokens.
    words = np.zeros(p.original_mask_len, dtype=np.int32)
    p.fill_expanded_mask([(1 << 64) - 1] * p.internal_mask_len, words)
    bits = np.unpackbits(words.view(np.uint8), bitorder="little")[:n].astype(bool)
    assert np.array_equal(bits, classed)


def small_vocab():
    return Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"ab", 3: b"x", 40: b"ba"})


def test_vocab_partition_api():
    v = small_vocab()
    p = VocabPartition.from_zorv("start s; nt s ::= 'ab';", v)
    assert p.original_mask_len == 2 and p.internal_mask_len == 1
    assert p.class_of(3) == p.class_of(40)  # neither is a piece of "ab"
    assert p.class_of(0) != p.class_of(1) != p.class_of(2)
    assert p.class_of(41) is None and p.class_of(7) is None
    assert p.representative(p.num_classes) is None
    assert p.expand_mask([]) == [0] * p.original_mask_len
    first = p.original_to_class()
    first[0] = 99
    assert p.original_to_class()[0] == p.class_of(0)
    c = p.class_of(2)
    assert p.expand_mask([1 << c]) == [1 << 2, 0]
    buf = np.full(p.original_mask_len - 1, 5, dtype=np.int32)
    with pytest.raises(ValueError, match="^expanded mask buffer is smaller than original vocabulary mask$"):
        p.fill_expanded_mask([1], buf)
    assert buf.tolist() == [5]
    for strategy in [None, " Compact ", "auto", "AUTOMATIC", "dedicated"]:
        q = VocabPartition.from_ebnf('root ::= "a" "b"', v, strategy=strategy)
        assert q.class_of(0) != q.class_of(1)
    with pytest.raises(ValueError, match="""^unknown vocab partition strategy "fast"; expected 'automatic', """
                                         """'compact', or 'dedicated'$"""):
        VocabPartition.from_lark('start: "a"', v, strategy=" Fast ")
    with pytest.raises(TypeError, match="^No constructor defined for VocabPartition$"):
        VocabPartition()
    with pytest.raises(TypeError, match="^argument 'schema': "):
        VocabPartition.from_json_schema({"type": "string"}, v)
    with pytest.raises(ValueError, match="^Grammar parse error: "):
        VocabPartition.from_lark("start: (", v)


def test_roads_not_built_are_clear_errors():
    v = small_vocab()
    g = Grammar.from_zorv("start s; nt s ::= 'a';")
    for optimization in [None, Optimization.AUTO, Optimization.FAST_RUNTIME]:
        with pytest.raises(ValueError, match="static compile road .* is not built yet.*FAST_BUILD"):
            g.compile(v) if optimization is None else g.compile(v, optimization=optimization)
    bound = Grammar.from_zorv("zorv 1; start s; nt s = 'a' t; extern token t;").bind("t", v.token(3))
    with pytest.raises(ValueError, match="FAST_BUILD"):
        bound.compile(v, optimization=Optimization.BALANCED)
    for trigger in [BoundaryTriggerDetail.TOKENS, BoundaryTriggerDetail.EXACT]:
        with pytest.raises(ValueError, match="boundary trigger .* is not available yet"):
            g.compile(v, optimization=Optimization.BALANCED, boundary_trigger=trigger)
    with pytest.raises(ValueError, match="^Compilation error: duplicate end-token ID$"):
        g.compile(v, optimization=Optimization.BALANCED, end_tokens=[5, 5])
    # BALANCED compiles and decodes the small grammar.
    s = g.compile(v, optimization=Optimization.BALANCED).start()
    assert s.mask().tolist()[:4] == [True, False, False, False]
    s.commit_token(0)
    assert s.is_accepting()
