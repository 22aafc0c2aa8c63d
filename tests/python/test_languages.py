"""Languages at their edges: parts of a grammar that derive nothing are never
offered by a mask, a grammar whose whole language is empty is refused, and a
language holding the empty sentence accepts before the first commit, on both
parsers of the dynamic road."""

import json

import pytest

from _zorvane import DynamicConstraint, Grammar, Optimization, Vocab

FAST = Optimization.FAST_BUILD
PIECES = b'{}[]":, aixdnul0123456789-.'
END = 60  # an end token, outside the byte-carrying ids


@pytest.fixture(autouse=True, params=["lr_table", "template"])
def parser_backend(request, monkeypatch):
    """Every case runs on both parsers of the dynamic road."""
    if request.param == "template":
        monkeypatch.setenv("ZORVANE_DYNAMIC_TEMPLATE_DFA", "1")
    else:
        monkeypatch.delenv("ZORVANE_DYNAMIC_TEMPLATE_DFA", raising=False)
    return request.param


@pytest.fixture(scope="module")
def vocab():
    tokens = {i: bytes([c]) for i, c in enumerate(PIECES)}
    tokens[40] = b"aa"
    tokens[41] = b" a"
    tokens[42] = b"[]"
    return Vocab.from_id_to_bytes(tokens), tokens


def grammar(language, source):
    return {
        "ebnf": Grammar.from_ebnf,
        "lark": Grammar.from_lark,
        "zorv": Grammar.from_zorv,
        "json": lambda s: Grammar.from_json_schema(json.dumps(s)),
    }[language](source)


def allowed(state):
    mask = state.mask(END + 1)
    return [t for t in range(END + 1) if mask[t]]


# (language, source, text the mask must never offer first, text it must offer)
PARTLY_DEAD = [
    ("json", {"anyOf": [{"type": "array", "items": False, "minItems": 2}, {"type": "null"}]}, b"[", b"n"),
    ("json", {"anyOf": [{"type": "integer", "minimum": 1.5, "maximum": 1.7}, {"type": "null"}]}, b"1", b"n"),
    ("json", {"type": "array", "items": False}, None, b"["),
    ("json", {"type": "object", "properties": {"id": False}}, None, b"{"),
    ("zorv", "start S; nt S ::= A [] 'x' | 'd' 'a'; nt A ::= 'a';", b"a", b"d"),
    ("ebnf", 'root ::= " " [] | "a"', b" ", b"a"),
    ("lark", 'start: "a" | b\nb: "x" b', b"x", b"a"),
]


@pytest.mark.parametrize("language,source,never,offered", PARTLY_DEAD)
def test_masks_never_lead_into_an_empty_language(vocab, language, source, never, offered):
    v, tokens = vocab
    by_bytes = {b: t for t, b in tokens.items()}
    constraint = grammar(language, source).compile(v, optimization=FAST, end_tokens=[END])
    start = constraint.start()
    first = allowed(start)
    assert by_bytes[offered] in first
    if never is not None:
        assert by_bytes[never] not in first
    # Two tokens deep, every token a mask offers leaves a state that accepts
    # or offers a next token.
    frontier = [(b"", start)]
    for _ in range(2):
        deeper = []
        for text, state in frontier:
            for t in allowed(state):
                if t == END:
                    continue
                after = state.clone()
                after.commit_token(t)
                assert after.is_accepting() or allowed(after), f"dead end after {text + tokens[t]!r}"
                deeper.append((text + tokens[t], after))
        frontier = deeper


EMPTY = [
    ("json", {"type": "object", "properties": {"id": False}, "required": ["id"]}, "start"),
    ("json", {"type": "array", "items": False, "minItems": 2}, "start"),
    ("json", {"type": "integer", "minimum": 1.5, "maximum": 1.7}, "start"),
    ("json", False, "start"),
    ("zorv", "start S; nt S ::= A [] 'x'; nt A ::= 'a';", "S"),
    ("ebnf", 'root ::= " " []', "root"),
    ("lark", 'start: b\nb: "x" b', "start"),
]


@pytest.mark.parametrize("language,source,start", EMPTY)
def test_an_empty_language_is_a_compile_error(vocab, language, source, start):
    v, _ = vocab
    message = f"Compilation error: grammar has an empty language: start rule '{start}' derives no sentence"
    with pytest.raises(ValueError) as caught:
        grammar(language, source).compile(v, optimization=FAST)
    assert str(caught.value) == message
    if language in ("ebnf", "lark", "json"):
        make = {"ebnf": DynamicConstraint.from_ebnf, "lark": DynamicConstraint.from_lark,
                "json": lambda s, v: DynamicConstraint.from_json_schema(json.dumps(s), v)}[language]
        with pytest.raises(ValueError, match="has an empty language"):
            make(source, v)


@pytest.mark.parametrize("kind", ["integer", "number"])
def test_contradictory_numeric_bounds_are_refused(vocab, kind):
    v, _ = vocab
    for schema, text in [({"minimum": 5, "maximum": 1}, "Invalid range: left (5) > right (1)"),
                         ({"minimum": 2, "exclusiveMaximum": 2},
                          "Empty range when left equals right and not both inclusive")]:
        with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
            grammar("json", {"type": kind, **schema}).compile(v, optimization=FAST)


# (language, source, a text after which the sentence may end again)
NULLABLE = [
    ("lark", 'start: "a"?', b"a"),
    ("zorv", "start s; nt s ::= 'a'?;", b"a"),
    ("ebnf", 'root ::= ""', None),
    ("ebnf", 'root ::= ("a" "d")?', b"ad"),
    ("lark", 'start: "a"*\n%ignore " "', b" a "),
]


@pytest.mark.parametrize("language,source,then", NULLABLE)
def test_a_language_with_the_empty_sentence_accepts_at_the_start(vocab, language, source, then):
    v, _ = vocab
    constraint = grammar(language, source).compile(v, optimization=FAST, end_tokens=[END])
    state = constraint.start()
    assert state.is_accepting()
    assert END in allowed(state)
    assert state.forced() == []
    if then is not None:
        after = constraint.start()
        after.commit_bytes(then)
        assert after.is_accepting() and END in allowed(after)
    state.commit_token(END)
    assert state.is_accepting() and not state.is_rejected()


@pytest.mark.parametrize("language,source", [("zorv", "start s; nt s ::= 'a' 'a'?;"), ("ebnf", 'root ::= "a"+')])
def test_a_language_without_the_empty_sentence_does_not(vocab, language, source):
    v, _ = vocab
    state = grammar(language, source).compile(v, optimization=FAST, end_tokens=[END]).start()
    assert not state.is_accepting()
    assert END not in allowed(state)
    with pytest.raises(ValueError):
        state.commit_token(END)
