"""Compiles of large shapes: objects with many optional members keep their
language while compiling in linear size, and shapes whose tables would need
gigabytes stop early with a resource-limit error."""

import json

import pytest

from _zorvane import Grammar, Optimization, Vocab

VOCAB = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})


def accepts(constraint, text):
    state = constraint.start()
    try:
        state.commit_bytes(text.encode())
    except ValueError:
        return False
    return state.is_accepting()


def object_schema(n, required=()):
    return {
        "type": "object",
        "properties": {f"p{i}": {"type": "integer"} for i in range(n)},
        "required": [f"p{i}" for i in required],
        "additionalProperties": False,
    }


def instance(*indexes):
    return json.dumps({f"p{i}": i for i in indexes}, separators=(", ", ": "))


# Bodies with many optional members are lowered without determinisation on
# the dynamic road (100 members stay deterministic, 400 do not); these are
# the instances every road must agree on.
OBJECT_CASES = [
    ("{}", True),
    (instance(0), True),
    (instance(3, 50, 99), True),
    (instance(99), True),
    (instance(*range(0, 100, 9)), True),
    (instance(50, 3), False),  # out of declared order
    ('{"p3": 1, "p3": 2}', False),  # duplicate member
    ('{"p3": 1, "p7": 2, "p3": 3}', False),
    ('{"q": 1}', False),  # undeclared member
    ('{"p3": 1,}', False),
]


@pytest.mark.parametrize("n", [100, 400])
def test_many_optional_members_keep_their_language(n):
    c = Grammar.from_json_schema(object_schema(n)).compile(VOCAB, optimization=Optimization.FAST_BUILD)
    for text, expected in OBJECT_CASES:
        assert accepts(c, text) == expected, (n, text)
    assert accepts(c, instance(n - 1)) and not accepts(c, instance(n))


def test_two_thousand_optional_members_compile():
    # The deterministic body ran out of LR(0) states from about 800 members.
    c = Grammar.from_json_schema(object_schema(2000)).compile(VOCAB, optimization=Optimization.FAST_BUILD)
    assert accepts(c, "{}") and accepts(c, instance(1999)) and not accepts(c, instance(2000))


def test_required_member_among_many_optional_ones():
    """A required member in a nondeterministic body cannot be skipped; the
    members around it stay optional and ordered."""
    c = Grammar.from_json_schema(object_schema(300, required=(150,))).compile(
        VOCAB, optimization=Optimization.FAST_BUILD)
    cases = [((150,), True), ((1, 150), True), ((1, 150, 299), True), ((149, 150, 151), True),
             ((), False), ((1, 2), False), ((299,), False), ((0, 299), False), ((150, 1), False)]
    for members, expected in cases:
        assert accepts(c, instance(*members)) == expected, members
    assert not accepts(c, '{"p150": 1, "p150": 2}')


def literal_alternatives(n):
    words = [f"w{i}" for i in range(n)]
    return [
        Grammar.from_zorv("start s; nt s ::= " + " | ".join(f"'{w}'" for w in words) + ";"),
        Grammar.from_lark("start: " + " | ".join(f'"{w}"' for w in words) + "\n"),
        Grammar.from_ebnf("root ::= " + " | ".join(f'"{w}"' for w in words) + "\n"),
    ]


@pytest.mark.parametrize("grammar", literal_alternatives(30_000), ids=["zorv", "lark", "ebnf"])
def test_huge_literal_choice_stops_at_the_dense_set_budget(grammar):
    # One terminal per literal: the lexer needs a group set per state, each
    # as wide as the literal list, which the budget refuses before allocating.
    with pytest.raises(ValueError, match="resource limit exceeded: .*budget of dense sets"):
        grammar.compile(VOCAB, optimization=Optimization.FAST_BUILD)


def test_moderate_literal_choice_compiles():
    c = literal_alternatives(2000)[0].compile(VOCAB, optimization=Optimization.FAST_BUILD)
    assert accepts(c, "w1999") and accepts(c, "w7") and not accepts(c, "w2000")


TUPLE = 70  # above the size from which tuples are lowered as a chain of rules


def tuple_accepts(length, min_items, max_items, items):
    """Whether a tuple of TUPLE integer prefix items takes an array of
    `length` values (integers, then strings past the prefix)."""
    if length < min_items or (max_items is not None and length > max_items):
        return False
    return length <= TUPLE or items is not False


@pytest.mark.parametrize("min_items, max_items, items", [
    (0, None, False), (0, None, True), (3, None, {"type": "string"}), (TUPLE, None, {"type": "string"}),
    (TUPLE + 2, None, {"type": "string"}), (5, 40, True), (0, TUPLE, {"type": "string"}),
    (2, TUPLE + 3, {"type": "string"}), (TUPLE, TUPLE, False), (50, 20, True),
])
def test_long_tuples_keep_their_lengths(min_items, max_items, items):
    schema = {"type": "array", "prefixItems": [{"type": "integer"}] * TUPLE, "minItems": min_items,
              "items": items}
    if max_items is not None:
        schema["maxItems"] = max_items
    if max_items is not None and max_items < min_items:  # no array fits: the whole language is empty
        with pytest.raises(ValueError, match="empty language"):
            Grammar.from_json_schema(schema).compile(VOCAB, optimization=Optimization.FAST_BUILD)
        return
    c = Grammar.from_json_schema(schema).compile(VOCAB, optimization=Optimization.FAST_BUILD)
    lengths = {0, 1, 2, 3, 4, 5, 6, 20, 21, 39, 40, 41, 50, TUPLE - 1, TUPLE, TUPLE + 1, TUPLE + 2, TUPLE + 3,
               TUPLE + 4}
    for length in sorted(lengths):
        values = [str(i) for i in range(min(length, TUPLE))] + ['"s"'] * max(length - TUPLE, 0)
        text = "[" + ", ".join(values) + "]"
        assert accepts(c, text) == tuple_accepts(length, min_items, max_items, items), (length, text)
    if isinstance(items, dict) and (max_items is None or max_items > TUPLE):  # tail items are strings
        assert not accepts(c, "[" + ", ".join([str(i) for i in range(TUPLE)] + ["7"]) + "]")


def test_thousand_prefix_items_compile():
    # Spelling out every prefix took gigabytes at 1000 items.
    schema = {"type": "array", "prefixItems": [{"type": "integer"}] * 1000}
    c = Grammar.from_json_schema(schema).compile(VOCAB, optimization=Optimization.FAST_BUILD)
    assert accepts(c, "[]") and accepts(c, "[1, 2]") and accepts(c, "[" + ", ".join(["1"] * 1001) + "]")
