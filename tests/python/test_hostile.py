"""Hostile arguments at the Python boundary: wrong mask arrays, wrong types,
out-of-range token ids and broken sources give the documented exceptions,
never a crash, and leave the state usable."""

import json

import numpy as np
import pytest

from _zorvane import DynamicConstraint, Grammar, Optimization, Vocab

FAST = Optimization.FAST_BUILD
SOURCE = "start s; nt s ::= '[' item (',' item)* ']'; t item ::= /[a-c]+/;"


@pytest.fixture(scope="module")
def vocab():
    pieces = [b"[", b"]", b",", b"a", b"b", b"c", b"ab", b"\xff", b"\x00"]
    # A gap in the ids: 40 is the largest, so masks span two words.
    return Vocab.from_id_to_bytes({**dict(enumerate(pieces)), 40: b"ca"})


@pytest.fixture(scope="module", params=["static", "dynamic"])
def constraint(request, vocab):
    if request.param == "static":
        return Grammar.from_zorv(SOURCE).compile(vocab, optimization=FAST)
    return DynamicConstraint.from_zorv_grammar(SOURCE, vocab)


def bad_masks(n):
    return [
        (np.zeros(n, dtype=np.uint32), TypeError, "bitmask"),
        (np.zeros(n, dtype=np.int64), TypeError, "bitmask"),
        (np.zeros(n, dtype=np.float32), TypeError, "bitmask"),
        (np.zeros((n, 1), dtype=np.int32), TypeError, "bitmask"),
        (np.zeros((), dtype=np.int32), TypeError, "bitmask"),
        ([0] * n, TypeError, "bitmask"),
        (bytearray(4 * n), TypeError, "bitmask"),
        (None, TypeError, "bitmask"),
        (np.zeros(2 * n, dtype=np.int32)[::2], ValueError, "^Array must be contiguous: NotContiguousError$"),
    ]


def test_wrong_mask_arrays_are_refused_before_anything_is_written(constraint):
    state = constraint.start()
    n = constraint.mask_len()
    for array, error, text in bad_masks(n):
        with pytest.raises(error, match=text):
            state.fill_mask(array)
    frozen = np.full(n, 7, dtype=np.int32)
    frozen.flags.writeable = False
    with pytest.raises(ValueError):
        state.fill_mask(frozen)
    assert (frozen == 7).all()
    # The state is untouched by the refusals.
    words = np.zeros(n, dtype=np.int32)
    state.fill_mask(words)
    assert np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little")).tolist() == [0]


def test_short_mask_buffer(constraint):
    state = constraint.start()
    n = constraint.mask_len()
    for size in [0, n - 1]:
        short = np.full(size, 5, dtype=np.int32)
        if isinstance(constraint, DynamicConstraint):
            # An aborted operation, refused before anything is written.
            with pytest.raises(BaseException, match="^mask buffer is smaller than constraint mask$") as info:
                state.fill_mask(short)
            assert not isinstance(info.value, Exception)
        else:
            with pytest.raises(ValueError, match=f"^mask needs at least {n} packed words$"):
                state.fill_mask(short)
        assert (short == 5).all()


@pytest.mark.parametrize(
    "token, error",
    [
        (-1, OverflowError),
        (2**32, OverflowError),
        (2**64, OverflowError),
        (2**32 - 1, ValueError),  # a valid u32 that no token has
        (39, ValueError),  # inside the id range, in the gap
        (7, ValueError),  # a token the grammar does not allow here
        ("0", TypeError),
        (b"\x00", TypeError),
        (1.0, TypeError),
        (None, TypeError),
    ],
)
def test_commit_token_refusals(constraint, token, error):
    state = constraint.start()
    with pytest.raises(error):
        state.commit_token(token)


@pytest.mark.parametrize(
    "data, error",
    [
        ("[a", TypeError),
        (bytearray(b"[a"), TypeError),
        (memoryview(b"[a"), TypeError),
        (None, TypeError),
        (b"\xff\xfe", ValueError),
        (b"[\x00", ValueError),
        (b"[a]]", ValueError),
    ],
)
def test_commit_bytes_refusals(constraint, data, error):
    state = constraint.start()
    with pytest.raises(error):
        state.commit_bytes(data)


def test_state_after_refusals_and_rejection(constraint):
    state = constraint.start()
    state.commit_bytes(b"[a")
    # Ids that no token has are refused and leave the state as it was.
    for bad in [2**32 - 1, 39]:
        with pytest.raises(ValueError, match="not in vocabulary"):
            state.commit_token(bad)
    assert not state.is_rejected()
    state.commit_token(1)
    assert state.is_accepting()
    # A disallowed token rejects the state; it still answers every query and
    # refuses further commits.
    with pytest.raises(ValueError):
        state.commit_token(3)
    assert state.is_rejected() and not state.is_accepting() and state.forced() == []
    words = np.full(constraint.mask_len(), -1, dtype=np.int32)
    state.fill_mask(words)
    assert not words.any()
    for commit in (lambda: state.commit_bytes(b"a"), lambda: state.commit_token(1)):
        with pytest.raises(ValueError, match="no valid parser states remain"):
            commit()


@pytest.mark.parametrize(
    "factory",
    [Grammar.from_zorv, Grammar.from_lark, Grammar.from_ebnf, Grammar.from_json_schema],
)
def test_hostile_sources_give_value_errors(vocab, factory):
    sources = [
        "",
        "\x00",
        "(" * 5000,
        "{" * 5000,
        '{"type": "string", "minLength": 99999999999999999999}',
        '{"$ref": "#"}',
        "start s; nt s ::= 'a'{3,1};",
    ]
    for source in sources:
        # Nothing is parsed when a grammar is made; the compile reports.
        grammar = factory(source)
        try:
            grammar.compile(vocab, optimization=FAST)
        except ValueError as e:
            assert str(e).startswith(("Grammar parse error: ", "Compilation error: ")), e
    # A lone surrogate cannot be encoded to the UTF-8 source.
    with pytest.raises(UnicodeEncodeError):
        factory("start s; t s ::= /\ud800/;")


@pytest.mark.parametrize(
    "schema, error",
    [
        ({"const": "\ud800"}, ValueError),  # dumped as an escaped lone surrogate
        ({"maximum": float("nan")}, ValueError),
        ({"maximum": float("inf")}, ValueError),
        ({"enum": [object()]}, TypeError),
    ],
)
def test_hostile_schema_objects(vocab, schema, error):
    with pytest.raises(error):
        Grammar.from_json_schema(schema).compile(vocab, optimization=FAST)


def test_circular_schema_object():
    schema = {}
    schema["items"] = schema
    with pytest.raises(ValueError, match="Circular reference"):
        Grammar.from_json_schema(schema)


def test_wrong_source_types(vocab):
    for factory in [Grammar.from_zorv, Grammar.from_lark, Grammar.from_ebnf]:
        for bad in [b"start s; nt s ::= 'a';", None, 7]:
            with pytest.raises(TypeError, match="^argument 'source': "):
                factory(bad)
    for bad in [b"{}", 7]:
        with pytest.raises(TypeError, match="^argument 'schema': "):
            DynamicConstraint.from_json_schema(bad, vocab)
    with pytest.raises(TypeError, match="^argument 'vocab': "):
        Grammar.from_zorv(SOURCE).compile("not a vocab", optimization=FAST)


BOUND = 2**24
PAST = f"token ID {BOUND} is out of range: token IDs must be below 16777216"


@pytest.mark.parametrize(
    "make",
    [
        lambda v: Grammar.from_zorv(SOURCE).compile(v, end_tokens=[BOUND, 3], optimization=FAST),
        lambda v: Grammar.from_zorv(SOURCE).compile(v, end_tokens=[2**32 - 1], optimization=FAST),
        lambda v: Grammar.from_zorv(f"start s; nt s ::= 'a' @token({BOUND});").compile(v, optimization=FAST),
        lambda v: Grammar.from_lark(f'start: "a" @token({BOUND})').compile(v, optimization=FAST),
        lambda v: Grammar.from_ebnf(f'root ::= "a" @token({BOUND})').compile(v, optimization=FAST),
        lambda v: DynamicConstraint.from_zorv_grammar(
            "zorv 1; start s; nt s = 'a' t; extern token t;", v, bindings={"t": [1, BOUND]}),
        lambda v: v.token(BOUND),
    ],
    ids=["end token", "end token 2^32-1", "zorv @token", "lark @token", "ebnf @token", "binding",
         "exact token"],
)
def test_token_ids_past_the_bound(vocab, make):
    # Masks are sized by the largest token id: an id past the bound would
    # cost buffers of up to 512 MB per state, so it is refused by name.
    with pytest.raises(ValueError) as info:
        make(vocab)
    text = str(info.value)
    assert PAST in text or "token ID 4294967295 is out of range" in text, text
    assert text.startswith(("Compilation error: ", "Grammar parse error: ", "token ID ")), text


def test_ids_below_the_bound_and_mask_sizes(vocab):
    last = BOUND - 1
    c = Grammar.from_zorv(f"start s; nt s ::= 'a' @token({last});").compile(
        vocab, end_tokens=[last - 1], optimization=FAST)
    state = c.start()
    state.commit_token(3)
    assert state.mask()[last] and state.mask(BOUND).size == BOUND
    # A mask larger than any token id could need is refused, not allocated.
    for size in [BOUND + 1, 2**32 - 1, 2**40]:
        with pytest.raises(ValueError, match=f"^mask size {size} is out of range: masks cover at most 16777216 tokens$"):
            state.mask(size)
    d = DynamicConstraint.from_zorv_grammar(SOURCE, vocab).start()
    with pytest.raises(ValueError, match="is out of range: masks cover at most"):
        d.mask(2**32)


@pytest.mark.parametrize(
    "schema, message",
    [
        ({"$ref": 7}, "#: $ref must be a string"),
        ({"type": []}, "#: type must not be an empty array"),
        ({"type": ["string", 3]}, "#: type[1] must be a string"),
        ({"type": "text"}, '#: unsupported JSON Schema type "text"'),
        ({"anyOf": []}, "#: anyOf must not be empty"),
        ({"oneOf": []}, "#: oneOf must not be empty"),
        ({"properties": {"a": {"allOf": []}}}, "#/properties/a: allOf must not be empty"),
        ({"$dynamicRef": "#meta"}, '#: Unimplemented keys: ["$dynamicRef"]'),
        ({"items": {"$recursiveRef": "#"}}, '#/items: Unimplemented keys: ["$recursiveRef"]'),
        ({"minLength": 1.5}, "#: minLength must be a non-negative integer"),
        ({"maxItems": -1}, "#: maxItems must be a non-negative integer"),
        ({"required": "a"}, "#: required must be an array"),
        ({"enum": {"a": 1}}, "#: enum must be an array"),
        ({"properties": []}, "#: properties must be an object"),
        ({"pattern": 5}, "#: pattern must be a string"),
        ({"minimum": "0"}, "#: minimum must be a number"),
        ({"uniqueItems": "yes"}, "#: uniqueItems must be a boolean"),
        ({"if": 3, "then": {}}, "#/if: schema must be a boolean or object"),
        ({"prefixItems": [{}], "additionalItems": 3}, "#/additionalItems: schema must be a boolean or object"),
    ],
)
def test_malformed_schema_keywords(vocab, schema, message):
    # Each is a schema error naming the keyword (the JSON Schema meta-schema
    # refuses them too), never read as "any value".
    for compile_schema in [
        lambda: Grammar.from_json_schema(schema).compile(vocab, optimization=FAST),
        lambda: DynamicConstraint.from_json_schema(json.dumps(schema), vocab),
    ]:
        with pytest.raises(ValueError) as info:
            compile_schema()
        assert str(info.value).endswith(message), str(info.value)
