"""Decoding with a FAST_BUILD constraint over the Llama-3 vocabulary: masks
in NumPy int32 words, random walks that end in valid JSON, rejected
disallowed tokens, clone independence and the dynamic-constraint road."""

import json
import threading
import time

import numpy as np
import pytest

import _zorvane
from _zorvane import ConstraintState, Grammar, Optimization, Vocab
from conftest import JSON_ZORV


def allowed(words, n):
    return np.flatnonzero(np.unpackbits(words.view(np.uint8), bitorder="little")[:n])


def walk(state, id_to_bytes, rng, words, n, check_rejections=0):
    """Samples allowed tokens until the text is accepted; returns the bytes."""
    out = bytearray()
    for _ in range(400):
        if state.is_accepting():
            return bytes(out)
        state.fill_mask(words)
        ids = allowed(words, n)
        assert len(ids) > 0, out
        for _ in range(check_rejections):
            bad = int(rng.integers(n))
            if bad in id_to_bytes and bad not in set(ids.tolist()):
                probe = state.clone()
                with pytest.raises(ValueError):
                    probe.commit_token(bad)
        token = int(rng.choice(ids))
        state.commit_token(token)
        out += id_to_bytes[token]
    raise AssertionError(f"walk did not end: {bytes(out)!r}")


def test_random_walks_end_in_valid_json(llama3, json_constraint):
    vocab, id_to_bytes = llama3
    n = max(id_to_bytes) + 1
    words = np.zeros(json_constraint.mask_len(), dtype=np.int32)
    rng = np.random.default_rng(7)
    for i in range(6):
        text = walk(json_constraint.start(), id_to_bytes, rng, words, n, check_rejections=3 if i < 2 else 0)
        json.loads(text.decode())


def test_clone_is_independent(llama3, json_constraint):
    _, id_to_bytes = llama3
    n = max(id_to_bytes) + 1
    state = json_constraint.start()
    for piece in [b"{", b'"ab"', b":"]:
        state.commit_bytes(piece)
    before = state.mask()
    copy = state.clone()
    assert isinstance(copy, ConstraintState)
    assert np.array_equal(copy.mask(), before)
    copy.commit_bytes(b"12")
    assert np.array_equal(state.mask(), before)
    assert not np.array_equal(copy.mask(), before)
    state.commit_bytes(b"true}")
    assert state.is_accepting() and not copy.is_accepting()


def test_mask_buffers(json_constraint):
    c = json_constraint
    state = c.start()
    length = c.mask_len()
    exact = np.zeros(length, dtype=np.int32)
    state.fill_mask(exact)
    longer = np.full(length + 3, -1, dtype=np.int32)
    state.fill_mask(longer)
    assert np.array_equal(longer[:length], exact) and not longer[length:].any()
    with pytest.raises(ValueError, match=f"^mask needs at least {length} packed words$"):
        state.fill_mask(np.zeros(length - 1, dtype=np.int32))
    for bad in [np.zeros(length, dtype=np.uint32), np.zeros(length, dtype=np.int64),
                np.zeros((1, length), dtype=np.int32), [0] * length]:
        with pytest.raises(TypeError, match="bitmask"):
            state.fill_mask(bad)
    with pytest.raises(ValueError, match="^Array must be contiguous: NotContiguousError$"):
        state.fill_mask(np.zeros(2 * length, dtype=np.int32)[::2])
    frozen = np.zeros(length, dtype=np.int32)
    frozen.flags.writeable = False
    with pytest.raises(ValueError):
        state.fill_mask(frozen)
    # Boolean masks agree with the packed words.
    bools = state.mask()
    assert bools.dtype == np.bool_ and len(bools) <= length * 32
    assert np.array_equal(np.flatnonzero(bools), allowed(exact, len(bools)))
    assert len(state.mask(len(bools) + 100)) == len(bools) + 100
    with pytest.raises(ValueError, match="^mask size .* is smaller than the constraint token range"):
        state.mask(len(bools) - 1)
    with pytest.raises(OverflowError):
        state.mask(-1)


def test_state_errors_and_lifetime(llama3):
    vocab, _ = llama3
    c = Grammar.from_zorv("start s; t s ::= 'ab';").compile(vocab, optimization=Optimization.FAST_BUILD)
    state = c.start()
    del c  # the state keeps its constraint alive
    with pytest.raises(TypeError, match="^argument 'data': "):
        state.commit_bytes("ab")
    with pytest.raises(OverflowError):
        state.commit_token(-1)
    with pytest.raises(ValueError, match="^Constraint state error: "):
        state.commit_bytes(b"zz")


def test_compile_releases_the_interpreter_lock(llama3):
    # A vocabulary of its own: its derived tables (the bulk of a compile's
    # work) are built during this compile, not found in a cache.
    vocab = Vocab.from_id_to_bytes(llama3[1])
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        start = time.perf_counter()
        Grammar.from_zorv(JSON_ZORV).compile(vocab, optimization=Optimization.FAST_BUILD)
        end = time.perf_counter()
    finally:
        done.set()
        thread.join()
    during = [t for t in ticks if start < t < end]
    assert len(during) >= 3, (end - start, len(during))


def test_end_tokens(llama3):
    vocab, _ = llama3
    g = Grammar.from_zorv("start s; t s ::= 'ab';")
    with pytest.raises(ValueError, match="^Compilation error: duplicate end-token ID$"):
        g.compile(vocab, end_tokens=[128001, 128001], optimization=Optimization.FAST_BUILD)
    c = g.compile(vocab, end_tokens=[128009], optimization=Optimization.FAST_BUILD)
    assert c.mask_len() == 128009 // 32 + 1


def test_dynamic_constraint_random_walk(llama3):
    vocab, id_to_bytes = llama3
    n = max(id_to_bytes) + 1
    d = _zorvane.DynamicConstraint.from_zorv_grammar(JSON_ZORV, vocab)
    words = np.zeros(d.mask_len(), dtype=np.int32)
    rng = np.random.default_rng(11)
    for _ in range(3):
        state = d.start()
        text = walk(state, id_to_bytes, rng, words, n)
        json.loads(text.decode())
    assert d.start().fill_mask_timed_ns(words) >= 0
    # A short buffer aborts before anything is written.
    short = np.full(d.mask_len() - 1, 7, dtype=np.int32)
    with pytest.raises(BaseException, match="^mask buffer is smaller than constraint mask$") as e:
        d.start().fill_mask(short)
    assert not isinstance(e.value, Exception) and (short == 7).all()


def test_dynamic_zorv_bindings(llama3):
    vocab, id_to_bytes = llama3
    source = "zorv 1; start s; nt s = '[' t ']'; extern token t;"
    D = _zorvane.DynamicConstraint
    for value in [128001, (128001, 128009), [128009]]:
        state = D.from_zorv_grammar(source, vocab, bindings={"t": value}).start()
        state.commit_bytes(b"[")
        state.commit_token(128009 if value != 128001 else 128001)
        state.commit_bytes(b"]")
        assert state.is_accepting()
    with pytest.raises(ValueError, match="^external terminal binding names must be strings$"):
        D.from_zorv_grammar(source, vocab, bindings={1: 2})
    for bad in [{1, 2}, -1, "7"]:
        with pytest.raises(ValueError, match='^binding "t" must be a non-negative token ID or an iterable of token IDs$'):
            D.from_zorv_grammar(source, vocab, bindings={"t": bad})
    with pytest.raises(ValueError, match="ZORV declares external token"):
        D.from_zorv_grammar(source, vocab)
    with pytest.raises(ValueError, match="^vocab_partition=True is not yet supported together"):
        D.from_zorv_grammar(source, vocab, bindings={}, vocab_partition=True)
    with pytest.raises(TypeError, match="^argument 'schema': "):
        D.from_json_schema({"type": "integer"}, vocab)
    state = D.from_json_schema('{"type": "integer"}', vocab).start()
    state.commit_bytes(b"-12")
    assert state.is_accepting()
    with pytest.raises(ValueError, match="^Constraint state error: "):
        state.commit_bytes(b"x")


def test_fast_build_flattens_bound_children_and_other_languages():
    v = Vocab.from_dict({b"[": 0, b"]": 1, b"a": 2, b"b": 3, b",": 4})
    parent = Grammar.from_zorv("zorv 1; start s; nt s = '[' item ']'; extern grammar item;")
    child = Grammar.from_zorv("start x; nt x ::= 'a' | 'b';")
    state = parent.bind("item", child).compile(v, optimization=Optimization.FAST_BUILD).start()
    state.commit_token(0)
    assert state.mask().tolist() == [False, False, True, True, False]
    state.commit_token(3)
    state.commit_token(1)
    assert state.is_accepting()
    with pytest.raises(ValueError, match='^Grammar parse error: .*"item"'):
        parent.compile(v, optimization=Optimization.FAST_BUILD)
    for grammar in [Grammar.from_lark('start: "a" "b"'), Grammar.from_ebnf('root ::= "a" "b"')]:
        state = grammar.compile(v, optimization=Optimization.FAST_BUILD).start()
        state.commit_bytes(b"ab")
        assert state.is_accepting()
    with pytest.raises(ValueError, match="^Grammar parse error: "):
        Grammar.from_ebnf("((( not ebnf").compile(v, optimization=Optimization.FAST_BUILD)


@pytest.mark.parametrize("source, unit", [
    ('start: x*\nx: A | B\nA: "-"\nB: "--"\n', b"-"),
    ('start: x*\nx: A | B | C\nA: "a"\nB: "aa"\nC: "aaa"\n%ignore " "\n', b"a"),
    ('start: B* A "x"\nA: "-"\nB: "--"\n', b"-"),
])
def test_masks_of_tokens_that_split_many_ways(source, unit):
    """Overlapping terminals split a run in exponentially many ways (32 dashes
    in 3.5 million); the mask is still the set of tokens that commit, and a
    first mask no longer walks every split (it did not finish at 32)."""
    tokens = [unit * n for n in (1, 2, 3, 7, 20, 32, 40)]
    tokens += [b"x", b" ", unit * 9 + b"x", unit + b" " + unit * 30]
    v = Vocab.from_dict({t: i for i, t in enumerate(tokens)})
    c = Grammar.from_lark(source).compile(v, optimization=Optimization.FAST_BUILD)
    for prefix in [b"", unit * 5]:
        state = c.start()
        state.commit_bytes(prefix)
        want = []
        for i in range(len(tokens)):
            probe = state.clone()
            try:
                probe.commit_token(i)
            except ValueError:
                want.append(False)
            else:
                want.append(True)
        assert state.mask().tolist()[:len(tokens)] == want, (source, prefix)


def thread_count():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count in /proc/self/status")


def test_deep_nesting_decodes_on_the_callers_thread():
    # A parse stack 20,000 levels deep, with masks at the deepest point and at
    # the end: commits and mask fills start no thread, whatever the depth.
    # (bench/python/deep_nesting_bench.py does the same at 100,000 levels.)
    depth, chunk = 20_000, 1_000
    vocab = Vocab.from_id_to_bytes({0: b"(", 1: b")", 2: b"a"})
    c = Grammar.from_zorv("start s; nt s ::= '(' s ')' | 'a';").compile(
        vocab, optimization=Optimization.FAST_BUILD
    )
    words = np.zeros(c.mask_len(), dtype=np.int32)
    counts = []
    done = threading.Event()

    def watcher():
        while not done.is_set():
            counts.append(thread_count())
            time.sleep(0.0005)

    thread = threading.Thread(target=watcher)
    thread.start()
    try:
        time.sleep(0.01)
        before = thread_count()
        state = c.start()
        for _ in range(depth // chunk):
            state.commit_bytes(b"(" * chunk)
        state.fill_mask(words)
        assert list(allowed(words, 3)) == [0, 2]
        state.commit_bytes(b"a")
        for _ in range(depth // chunk):
            state.commit_bytes(b")" * chunk)
        state.fill_mask(words)
        assert state.is_accepting()
        during = thread_count()
    finally:
        done.set()
        thread.join()
    assert during == before
    assert max(counts) == before, (before, max(counts))
