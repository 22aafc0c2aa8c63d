"""The Python Vocab class, its llama-cpp bridge and the exact-token values."""

import ctypes
import inspect
import sys
import types

import pytest

import _zorvane
from _zorvane import ExactToken, ExactTokens, Vocab


# --- dict constructors -------------------------------------------------------


def known_ids(v, candidates):
    """The candidate ids that `v.token` resolves."""
    out = []
    for i in candidates:
        try:
            assert v.token(i).id == i
        except ValueError as e:
            assert str(e) == f"token ID {i} is not present in this vocabulary"
        else:
            out.append(i)
    return out


def test_from_dict_and_from_id_to_bytes():
    # The Python surface shows which ids a vocabulary holds (len, token,
    # tokens); the stored bytes themselves are not readable from Python.
    v = Vocab.from_dict({b"a": 0, b"bc": 1})
    assert len(v) == 2 and known_ids(v, range(4)) == [0, 1]
    assert v.llama_cpp_end_token_ids == []
    # A repeated id keeps one entry (the later pair in dict order).
    v = Vocab.from_dict({b"a": 0, b"b": 0})
    assert len(v) == 1 and known_ids(v, range(3)) == [0]
    assert len(Vocab.from_dict({})) == 0 and known_ids(Vocab.from_dict({}), range(2)) == []
    # An empty byte string is an entry like any other.
    v = Vocab.from_id_to_bytes({0: b"x", 7: b"", 3: b"yz"})
    assert len(v) == 3 and known_ids(v, range(9)) == [0, 3, 7]

    class BytesKey(bytes):
        pass

    class Dict(dict):
        pass

    v = Vocab.from_dict(Dict({BytesKey(b"k"): True}))
    assert len(v) == 1 and known_ids(v, range(3)) == [1]


def test_repeated_byte_string_keeps_every_id():
    # Ids are the keys: one byte string under several ids is several tokens.
    v = Vocab.from_id_to_bytes({4: b"x", 2: b"x", 9: b"x"})
    assert len(v) == 3 and v.tokens([9, 4, 2]).ids == [2, 4, 9]

    class DistinctKey(bytes):
        # Equal bytes, but a key of its own in the dict.
        __hash__ = object.__hash__

        def __eq__(self, other):
            return self is other

    d = {DistinctKey(b"k"): 5, b"k": 1, DistinctKey(b"k"): 3}
    assert len(d) == 3
    v = Vocab.from_dict(d)
    assert len(v) == 3 and known_ids(v, range(7)) == [1, 3, 5]


@pytest.mark.parametrize(
    "build, arg, exc, text",
    [
        (Vocab.from_dict, {"a": 0}, ValueError, "vocab keys must be Python bytes"),
        (Vocab.from_dict, {b"a": -1}, OverflowError, None),
        (Vocab.from_dict, {b"a": 2**32}, OverflowError, None),
        (Vocab.from_dict, {b"a": "0"}, TypeError, "'str' object cannot be interpreted as an integer"),
        (Vocab.from_dict, [(b"a", 0)], TypeError, "argument 'token_to_id': "),
        (Vocab.from_id_to_bytes, {0: "a"}, ValueError, "vocab values must be Python bytes"),
        (Vocab.from_id_to_bytes, {0: bytearray(b"a")}, ValueError, "vocab values must be Python bytes"),
        (Vocab.from_id_to_bytes, {-1: "a"}, OverflowError, None),
        (Vocab.from_id_to_bytes, {b"a": 0}, TypeError, "'bytes' object cannot be interpreted as an integer"),
        (Vocab.from_id_to_bytes, None, TypeError, "argument 'id_to_bytes': "),
    ],
)
def test_dict_constructor_errors(build, arg, exc, text):
    with pytest.raises(exc) as info:
        build(arg)
    if text is not None:
        assert str(info.value).startswith(text)


ID_BOUND = 2**24
OUT_OF_RANGE = "Compilation error: token ID {} is out of range: token IDs must be below 16777216"


@pytest.mark.parametrize(
    "build, arg, text",
    [
        (Vocab.from_id_to_bytes, {0: b"a", 2**32 - 1: b"b"}, OUT_OF_RANGE.format(2**32 - 1)),
        (Vocab.from_id_to_bytes, {ID_BOUND: b"a", ID_BOUND + 5: b"b"}, OUT_OF_RANGE.format(ID_BOUND)),
        (Vocab.from_dict, {b"a": 0, b"b": ID_BOUND}, OUT_OF_RANGE.format(ID_BOUND)),
        (Vocab.from_id_to_bytes, {0: b"a", 9: b"x" * 32768, 4: b"y" * 40000},
         "Compilation error: vocabulary token 4 is 40000 bytes long; tokens are limited to 32767 bytes"),
        (Vocab.from_dict, {b"x" * 65536: 3},
         "Compilation error: vocabulary token 3 is 65536 bytes long; tokens are limited to 32767 bytes"),
    ],
)
def test_vocabulary_bounds(build, arg, text):
    # Masks and tables are sized by the largest id, and the mask engine
    # counts a token's characters in 15 bits: both are refused up front.
    with pytest.raises(ValueError) as info:
        build(arg)
    assert str(info.value) == text


@pytest.mark.parametrize("long_id, last_id", [(1, 2), (2, ID_BOUND - 1)], ids=["longest token", "largest id"])
def test_vocabulary_at_the_bounds_compiles(long_id, last_id):
    # The largest id and the longest token are accepted and compile (a JSON
    # string grammar: the mask engine classifies every token by characters).
    longest = 32767 if long_id == 1 else 8
    v = Vocab.from_id_to_bytes({0: b'"', long_id: b"x" * longest, last_id: b"a"})
    c = _zorvane.Grammar.from_json_schema({"type": "string"}).compile(
        v, optimization=_zorvane.Optimization.FAST_BUILD)
    assert c.mask_len() == last_id // 32 + 1
    state = c.start()
    state.commit_token(0)
    assert state.mask()[[long_id, last_id]].all()
    state.commit_token(long_id)
    state.commit_token(0)
    assert state.is_accepting()


def test_dict_changed_during_walk_fails():
    d = {b"a": 0}

    class Grows:
        def __index__(self):
            d[b"z" * len(d)] = 5
            return 1

    d[b"b"] = Grows()
    with pytest.raises(RuntimeError):
        Vocab.from_dict(d)


# --- exact tokens ------------------------------------------------------------


def test_token_and_tokens():
    v = Vocab.from_id_to_bytes({1: b"a", 2: b"b", 3: b"c", 5: b"d"})
    t = v.token(3)
    assert isinstance(t, ExactToken) and t.id == 3
    ts = v.tokens([5, 2])
    assert isinstance(ts, ExactTokens) and ts.ids == [2, 5]
    ts.ids.append(99)
    assert ts.ids == [2, 5]  # a new list on every read
    assert v.tokens((3,)).ids == [3]


@pytest.mark.parametrize(
    "ids, text",
    [
        ([], "exact-token binding must contain at least one token ID"),
        ([3, 1, 3, 99], "exact-token binding contains duplicate token ID 3"),
        ([99, 7], "token ID 7 is not present in this vocabulary"),
        ([1, 2**24], "token ID 16777216 is out of range: token IDs must be below 16777216"),
    ],
)
def test_tokens_errors(ids, text):
    v = Vocab.from_id_to_bytes({1: b"a", 3: b"c"})
    with pytest.raises(ValueError) as info:
        v.tokens(ids)
    assert str(info.value) == text


def test_argument_conversion_errors():
    v = Vocab.from_dict({b"a": 0})
    with pytest.raises(ValueError, match="^token ID 1 is not present in this vocabulary$"):
        v.token(1)
    with pytest.raises(OverflowError):
        v.token(-1)
    with pytest.raises(OverflowError):
        v.token(2**32)
    with pytest.raises(OverflowError):
        v.tokens([0, 2**40])
    with pytest.raises(TypeError, match="^argument 'id': "):
        v.token("0")
    with pytest.raises(TypeError, match="^argument 'ids': Can't extract `str` to `Vec`$"):
        v.tokens("ab")
    with pytest.raises(TypeError, match="^argument 'ids': "):
        v.tokens(3)
    with pytest.raises(TypeError, match="^argument 'ids': "):
        v.tokens([0, None])
    for call in (lambda: v.token(), lambda: v.token(0, 1), lambda: v.token(0, x=1), lambda: Vocab.from_dict()):
        with pytest.raises(TypeError):
            call()
    assert v.token(id=0).id == 0


# --- class surface -----------------------------------------------------------


def test_classes_have_no_constructor():
    for cls in (Vocab, ExactToken, ExactTokens):
        with pytest.raises(TypeError) as info:
            cls()
        assert str(info.value) == f"No constructor defined for {cls.__name__}"


def test_signatures_docstrings_and_modules():
    assert Vocab.from_dict.__text_signature__ == "(token_to_id)"
    assert Vocab.from_id_to_bytes.__text_signature__ == "(id_to_bytes)"
    assert Vocab.from_llama_cpp.__text_signature__ == "(llm)"
    assert Vocab.token.__text_signature__ == "($self, id)"
    assert Vocab.tokens.__text_signature__ == "($self, ids)"
    assert str(inspect.signature(Vocab.token)) == "(self, /, id)"
    assert Vocab.from_dict.__doc__ is None
    assert Vocab.token.__doc__ == "Resolve one exact token, preserving this complete vocabulary identity."
    assert Vocab.tokens.__doc__ == "Resolve a nonempty set of distinct exact token IDs."
    assert Vocab.from_llama_cpp.__doc__ == (
        "Build the byte vocabulary used by a llama-cpp-python `Llama` model.\n\n"
        "EOG, control, unused, and empty-piece tokens are omitted from the byte\n"
        "vocabulary. EOG IDs remain available through `llama_cpp_end_token_ids`\n"
        "for the decoder's stopping policy."
    )
    assert ExactToken.__doc__ == "One exact model token, retaining its complete vocabulary identity."
    assert ExactTokens.__doc__ == "A nonempty set of exact model tokens, retaining its vocabulary identity."
    assert ExactToken.__module__ == "zorvane" and ExactTokens.__module__ == "zorvane"
    assert Vocab.__module__ == "builtins"
    assert [n for n in _zorvane.__all__ if n in ("ExactToken", "ExactTokens", "Vocab")] == \
        ["ExactToken", "ExactTokens", "Vocab"]
    assert _zorvane.__doc__ == "" and Vocab.__doc__ is None


def test_module_is_initialised_once(monkeypatch):
    import importlib
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # re-registering a class would warn
        monkeypatch.delitem(sys.modules, "_zorvane")
        again = importlib.import_module("_zorvane")
        assert again is _zorvane and again.Vocab is Vocab and again.ExactToken is ExactToken
        assert importlib.reload(again) is _zorvane and again.Vocab is Vocab
    assert again.Vocab.from_dict({b"a": 0}).token(0).id == 0

    si = pytest.importorskip("_xxsubinterpreters")
    interp = si.create()
    try:
        with pytest.raises(si.RunFailedError, match="ImportError"):
            si.run_string(interp, f"import sys; sys.path[:0] = {sys.path!r}; import _zorvane")
    finally:
        si.destroy(interp)


# --- llama-cpp bridge ---------------------------------------------------------

CONTROL, UNUSED, NORMAL = 8, 1, 2
MODEL, HANDLE = object(), object()


def fake_llama(pieces, eog=(), attrs=None, size_answer=None, fill_answer=None):
    """A stand-in for llama_cpp over `pieces` (id -> bytes); records calls."""
    attrs = attrs or {}
    calls = []
    mod = types.ModuleType("llama_cpp")
    mod.LLAMA_TOKEN_ATTR_CONTROL = CONTROL
    mod.LLAMA_TOKEN_ATTR_UNUSED = UNUSED

    def llama_model_get_vocab(model):
        assert model is MODEL
        return HANDLE

    def llama_vocab_is_eog(vocab, t):
        assert vocab is HANDLE
        calls.append(("eog", t))
        return t in eog

    def llama_vocab_get_attr(vocab, t):
        calls.append(("attr", t))
        return attrs.get(t, NORMAL)

    def llama_token_to_piece(vocab, t, buf, length, lstrip, special):
        assert (lstrip, special) == (0, False)
        piece = pieces[t]
        if buf is None:
            assert length == 0
            calls.append(("size", t))
            return size_answer(t) if size_answer else -len(piece)
        calls.append(("fill", t, length, len(buf)))
        if fill_answer:
            return fill_answer(t)
        ctypes.memmove(buf, piece, len(piece))
        return len(piece)

    mod.llama_model_get_vocab = llama_model_get_vocab
    mod.llama_vocab_is_eog = llama_vocab_is_eog
    mod.llama_vocab_get_attr = llama_vocab_get_attr
    mod.llama_token_to_piece = llama_token_to_piece
    llm = types.SimpleNamespace(model=MODEL, n_vocab=lambda: len(pieces))
    return mod, llm, calls


@pytest.fixture
def install(monkeypatch):
    def go(mod):
        monkeypatch.setitem(sys.modules, "llama_cpp", mod)

    return go


def test_from_llama_cpp_classifies_tokens(install):
    pieces = [b"hello", b"<eos>", b"<ctl>", b"", b"\xe2\x82", b"<pad>", b"world"]
    mod, llm, calls = fake_llama(pieces, eog={1}, attrs={1: CONTROL, 2: CONTROL, 5: UNUSED})
    install(mod)
    v = Vocab.from_llama_cpp(llm)
    # Byte tokens: 0, 4, 6. Exact-only: 1 (EOG), 2 (control), 3 (empty), 5 (unused).
    assert len(v) == 3
    assert v.llama_cpp_end_token_ids == [1]
    assert v.tokens([6, 5, 4, 3, 2, 1, 0]).ids == list(range(7))
    assert v.token(3).id == 3
    # EOG wins before the attribute query; the fill gets the exact size.
    assert ("attr", 1) not in calls
    assert ("fill", 0, 5, 5) in calls and ("fill", 4, 2, 2) in calls
    assert not any(c[0] == "fill" and c[1] in (1, 2, 3, 5) for c in calls)
    assert not any(c[0] == "size" and c[1] in (1, 2, 5) for c in calls)
    assert len(calls) <= 4 * len(pieces)
    ids = v.llama_cpp_end_token_ids
    ids.append(42)
    assert v.llama_cpp_end_token_ids == [1]


@pytest.mark.parametrize(
    "fill, byte_ids",
    [
        # The fill reports how many bytes it wrote: fewer than the buffer
        # holds still make a byte token; none makes the token exact-only.
        (lambda t: 2, [0, 1, 2]),
        (lambda t: 0, []),
        (lambda t: 0 if t == 1 else 1, [0, 2]),
    ],
)
def test_from_llama_cpp_fill_length_decides_byte_tokens(install, fill, byte_ids):
    mod, llm, _ = fake_llama([b"abc", b"de", b"fgh"], fill_answer=fill)
    install(mod)
    v = Vocab.from_llama_cpp(llm)
    assert len(v) == len(byte_ids)
    # Exact-only tokens still resolve; ids past the model do not.
    assert known_ids(v, range(5)) == [0, 1, 2]
    assert v.llama_cpp_end_token_ids == []


def test_from_llama_cpp_size_answers(install):
    # -5 is the size needed; a positive size is taken as it is.
    mod, llm, calls = fake_llama([b"abcde", b"xy"], size_answer=lambda t: -5 if t == 0 else 3)
    install(mod)
    v = Vocab.from_llama_cpp(llm)
    assert len(v) == 2
    assert ("fill", 0, 5, 5) in calls and ("fill", 1, 3, 3) in calls


def test_from_llama_cpp_empty_model(install):
    mod, llm, _ = fake_llama([])
    install(mod)
    v = Vocab.from_llama_cpp(llm)
    assert len(v) == 0 and v.llama_cpp_end_token_ids == []


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        (dict(size_answer=lambda t: -(2**63)), ValueError,
         "llama_token_to_piece returned an invalid size for token 0"),
        (dict(fill_answer=lambda t: 4), ValueError, "llama_token_to_piece returned invalid length 4 for token 0"),
        (dict(fill_answer=lambda t: -1), ValueError, "llama_token_to_piece returned invalid length -1 for token 0"),
        (dict(size_answer=lambda t: 2**63), OverflowError, None),
        (dict(size_answer=lambda t: "3"), TypeError, None),
    ],
)
def test_from_llama_cpp_bad_answers(install, kwargs, exc, text):
    mod, llm, _ = fake_llama([b"abc"], **kwargs)
    install(mod)
    with pytest.raises(exc) as info:
        Vocab.from_llama_cpp(llm)
    if text is not None:
        assert str(info.value) == text


def test_from_llama_cpp_refuses_a_model_past_the_bound(install):
    mod, llm, calls = fake_llama([b"a"])
    llm.n_vocab = lambda: 2**32 - 1
    install(mod)
    with pytest.raises(ValueError, match=f"^{OUT_OF_RANGE.format(2**32 - 2)}$"):
        Vocab.from_llama_cpp(llm)
    assert calls == []  # refused before the walk


def test_from_llama_cpp_short_raw_buffer(install, monkeypatch):
    mod, llm, _ = fake_llama([b"abc"])
    install(mod)

    class Short:
        def __init__(self, size):
            self.raw = b"ab"

        def __len__(self):
            return 3

    monkeypatch.setattr(ctypes, "create_string_buffer", Short)
    mod.llama_token_to_piece = lambda vocab, t, buf, length, lstrip, special: -3 if buf is None else 3
    with pytest.raises(ValueError) as info:
        Vocab.from_llama_cpp(llm)
    assert str(info.value) == "llama.cpp wrote 3 bytes for token 0 into a 2-byte buffer"

    Short.__init__ = lambda self, size: setattr(self, "raw", bytearray(b"abc"))
    with pytest.raises(TypeError):
        Vocab.from_llama_cpp(llm)


def test_from_llama_cpp_missing_attribute_and_module(install, monkeypatch):
    mod, llm, _ = fake_llama([b"a"])
    del mod.llama_vocab_get_attr
    install(mod)
    with pytest.raises(AttributeError):
        Vocab.from_llama_cpp(llm)
    # Lookups happen in the documented order: the first missing one is reported.
    for missing, reported in [
        (("llama_model_get_vocab", "model"), "llama_model_get_vocab"),
        (("LLAMA_TOKEN_ATTR_CONTROL", "LLAMA_TOKEN_ATTR_UNUSED"), "LLAMA_TOKEN_ATTR_CONTROL"),
    ]:
        mod, llm, _ = fake_llama([b"a"])
        for name in missing:
            delattr(llm if name == "model" else mod, name)
        install(mod)
        with pytest.raises(AttributeError, match=reported):
            Vocab.from_llama_cpp(llm)
    monkeypatch.setitem(sys.modules, "llama_cpp", None)
    with pytest.raises(ImportError):
        Vocab.from_llama_cpp(llm)
