"""The module surface: registration, option enumerations, Grammar
descriptions and bindings, argument conversion and the roads that are
refused until they are built."""

import inspect

import numpy as np
import pytest

import _zorvane
from _zorvane import (BoundaryTriggerDetail, Constraint, ConstraintState, ExactToken, ExactTokens,
                      Grammar, Optimization, Vocab)

PARENT = "zorv 1; start s; nt s = a g b; extern token a; extern token b; extern grammar g;"


def vocab():
    return Vocab.from_dict({b"x": 0, b"y": 1, b"z": 5})


def test_registration_and_all():
    assert _zorvane.__all__ == ["Grammar", "ExactToken", "ExactTokens", "Optimization",
                                "BoundaryTriggerDetail", "Vocab", "Constraint", "ConstraintState",
                                "_internal"]
    for name in ["Grammar", "ExactToken", "ExactTokens", "Optimization", "BoundaryTriggerDetail"]:
        assert getattr(_zorvane, name).__module__ == "zorvane"
    for name in ["Vocab", "Constraint", "ConstraintState"]:
        assert getattr(_zorvane, name).__module__ == "builtins"
    internal = _zorvane._internal
    assert internal.__doc__ == ("Unstable internal API for Tarnwell and repository tooling. "
                                "No compatibility guarantees.")
    assert internal.__all__[:3] == ["ParserBackend", "parser_backend", "compile_with_backend"]
    assert internal.ParserBackend.__module__ == "zorvane._internal"
    for cls in [Grammar, Optimization, BoundaryTriggerDetail, internal.ParserBackend, Constraint,
                ConstraintState, ExactToken, ExactTokens, Vocab]:
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()


@pytest.mark.parametrize("cls,members", [
    (Optimization, ["AUTO", "FAST_BUILD", "BALANCED", "FAST_RUNTIME"]),
    (BoundaryTriggerDetail, ["NONE", "TOKENS", "EXACT"]),
    (_zorvane._internal.ParserBackend, ["LR_TABLE", "TEMPLATE_DFA"]),
])
def test_enumerations(cls, members):
    for value, name in enumerate(members):
        member = getattr(cls, name)
        assert member is getattr(cls, name)
        assert int(member) == value and member == value and value == member
        assert repr(member) == str(member) == f"{cls.__name__}.{name}"
        assert member == member and not (member != getattr(cls, name))
        with pytest.raises(TypeError):
            hash(member)
        with pytest.raises(TypeError):
            member < member  # noqa: B015
    assert Optimization.AUTO != BoundaryTriggerDetail.NONE
    assert BoundaryTriggerDetail.TOKENS == True  # noqa: E712
    assert Optimization.AUTO != "AUTO"


def test_grammar_constructors_do_not_parse():
    for make in [Grammar.from_ebnf, Grammar.from_lark, Grammar.from_zorv, Grammar.from_json_schema]:
        assert isinstance(make("((( not a grammar"), Grammar)
    with pytest.raises(TypeError, match="^argument 'source': "):
        Grammar.from_zorv(b"start s;")
    assert isinstance(Grammar.from_json_schema({"type": "object"}), Grammar)
    with pytest.raises(TypeError):
        Grammar.from_json_schema({1, 2})  # json.dumps fails


def test_bind_errors_in_order():
    v = vocab()
    parent = Grammar.from_zorv(PARENT)
    child = Grammar.from_zorv("start k; t k ::= 'k';")
    cases = [
        (Grammar.from_lark("((("), "a", v.token(1),
         "Compilation error: external bindings require a ZORV parent grammar"),
        (parent, "a", child, 'Compilation error: external "a" has kind token, not grammar'),
        (parent, "g", v.token(1), 'Compilation error: external "g" has kind grammar, not token'),
        (parent, "x", v.tokens([0, 1]), 'Compilation error: no external token named "x" is declared'),
        (parent, "x", child, 'Compilation error: no external grammar named "x" is declared'),
    ]
    for g, name, value, message in cases:
        with pytest.raises(ValueError) as e:
            g.bind(name, value)
        assert str(e.value) == message
    bound = parent.bind("a", v.token(0))
    # A second binding is refused before the value's type is looked at.
    for value in [v.token(1), "not a value"]:
        with pytest.raises(ValueError, match='^external "a" was bound more than once$'):
            bound.bind("a", value)
    with pytest.raises(TypeError, match="^Grammar.bind accepts Grammar, ExactToken, or ExactTokens$"):
        parent.bind("a", 3)
    with pytest.raises(ValueError, match="^Grammar parse error: "):
        Grammar.from_zorv("start s; nt s ::=").bind("a", v.token(0))
    assert bound is not parent and isinstance(bound.bind("g", child), Grammar)


def test_compile_argument_conversion():
    g = Grammar.from_zorv("start s; t s ::= 'x';")
    v = vocab()
    with pytest.raises(TypeError, match="^argument 'vocab': "):
        g.compile({b"x": 0})
    with pytest.raises(TypeError, match="^argument 'end_tokens': Can't extract `str` to `Vec`$"):
        g.compile(v, end_tokens="12", optimization=Optimization.FAST_BUILD)
    with pytest.raises(OverflowError):
        g.compile(v, end_tokens=[-1], optimization=Optimization.FAST_BUILD)
    with pytest.raises(TypeError, match="^argument 'optimization': "):
        g.compile(v, optimization=1)
    with pytest.raises(TypeError, match="^argument 'boundary_trigger': "):
        g.compile(v, boundary_trigger=Optimization.AUTO)
    with pytest.raises(TypeError):
        g.compile(v, Optimization.FAST_BUILD)  # keyword-only


@pytest.mark.parametrize("optimization", [None, Optimization.AUTO, Optimization.FAST_RUNTIME])
def test_roads_not_built_name_fast_build(optimization):
    g = Grammar.from_zorv("start s; t s ::= 'x';")
    with pytest.raises(ValueError, match="FAST_BUILD"):
        g.compile(vocab(), optimization=optimization)


def test_refused_features_are_clear_value_errors():
    g = Grammar.from_zorv("start s; t s ::= 'x';")
    v = vocab()
    with pytest.raises(ValueError, match="compile_unlinked is not available yet"):
        g.compile_unlinked(v)
    for trigger in [BoundaryTriggerDetail.TOKENS, BoundaryTriggerDetail.EXACT]:
        with pytest.raises(ValueError, match="(boundary trigger|Exact boundary triggers)"):
            g.compile(v, optimization=Optimization.FAST_BUILD, boundary_trigger=trigger)
    with pytest.raises(ValueError, match="Constraint.load is not available yet"):
        Constraint.load(b"ZRV")
    with pytest.raises(TypeError, match="^argument 'data': "):
        Constraint.load(bytearray(b"ZRV"))


def test_lr_backend_request_aborts():
    internal = _zorvane._internal
    # Refused before the grammar is looked at: a malformed grammar gets it too.
    with pytest.raises(BaseException) as e:
        internal.compile_with_backend(Grammar.from_zorv("((("), vocab(),
                                      parser_backend=internal.ParserBackend.LR_TABLE)
    assert not isinstance(e.value, Exception)
    assert str(e.value) == ("LR-BACKED CONSTRAINT REQUEST IS FORBIDDEN: only native template "
                            "Constraints may be materialized")


def test_text_signatures():
    assert Grammar.compile.__text_signature__ == \
        "($self, vocab, *, end_tokens=None, optimization=None, boundary_trigger=None)"
    assert Grammar.from_json_schema.__text_signature__ == "(schema)"
    assert ConstraintState.fill_mask.__text_signature__ == "($self, bitmask)"
    assert str(inspect.signature(_zorvane._internal.collect_allocator)) == "(force=True)"


def test_allocator_tools():
    internal = _zorvane._internal
    assert isinstance(internal.mimalloc_purge_delay(), int)
    assert isinstance(internal.mimalloc_purge_decommits(), bool)
    assert internal.collect_allocator() is None and internal.collect_allocator(np.bool_(False)) is None
    with pytest.raises(TypeError, match="^argument 'force': "):
        internal.collect_allocator(1)


def test_weight_cache_tools():
    internal = _zorvane._internal
    stats = internal.compiler_cache_stats(None)
    assert list(stats) == sorted(stats) and len(stats) == 12 and stats["vocab_artifacts"] == 0
    internal.clear_weight_op_caches()
    after = internal.compiler_cache_stats(vocab())
    assert after["weight_op_generation"] == stats["weight_op_generation"] + 1
    assert after["weight_hash_generation"] == stats["weight_hash_generation"] + 1
    assert internal.clear_weight_caches() is None and internal.clear_stale_weights() is None
    with pytest.raises(TypeError, match="^argument 'vocab': "):
        internal.compiler_cache_stats(3)
