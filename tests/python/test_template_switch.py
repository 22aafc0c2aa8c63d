"""The template-DFA parser of FAST_BUILD compiles, selected by
ZORVANE_DYNAMIC_TEMPLATE_DFA: it compiles a JSON grammar, a JSON Schema and a
direct-regular grammar, and its masks, commit answers, acceptance and forced
tokens equal those of the LR-table parser along seeded random walks, over
small vocabularies and a slice of Llama-3."""

import os
import subprocess
import sys

import numpy as np
import pytest

import _zorvane
from _zorvane import Grammar, Optimization, Vocab

from conftest import JSON_LARK

SWITCH = "ZORVANE_DYNAMIC_TEMPLATE_DFA"
internal = _zorvane._internal


SCHEMA = {
    "type": "object",
    "properties": {
        "name": {"type": "string", "maxLength": 8},
        "age": {"type": "integer", "minimum": 0},
        "tags": {"type": "array", "items": {"enum": ["a", "bc", "def"]}, "maxItems": 3},
        "ok": {"type": "boolean"},
        "ratio": {"type": "number"},
    },
    "required": ["name"],
}

GRAMMARS = {
    "lark json": lambda: Grammar.from_lark(JSON_LARK),
    "json schema": lambda: Grammar.from_json_schema(SCHEMA),
}

SMALL_TOKENS = [
    b"{", b"}", b"[", b"]", b",", b":", b'"', b" ", b"\n", b"a", b"b", b"c", b"e", b"0", b"1", b"7", b"-", b".",
    b"true", b"false", b"null", b'"name"', b'"age"', b'"tags"', b'"ok"', b'"ratio"', b'":', b'",', b'"}',
    b"{\"", b"[\"", b"12", b"e5", b"\\", b"\\n", b"de", b"f\"", b"na", b"me", b"\"a\"", b"]}", b"},",
]


def small_vocab():
    return Vocab.from_id_to_bytes(dict(enumerate(SMALL_TOKENS)))


def compile_both(make, vocab, monkeypatch):
    """The same grammar through the LR-table parser and the template parser
    (the switch is read at each compile)."""
    monkeypatch.delenv(SWITCH, raising=False)
    table = make().compile(vocab, optimization=Optimization.FAST_BUILD)
    monkeypatch.setenv(SWITCH, "1")
    templated = make().compile(vocab, optimization=Optimization.FAST_BUILD)
    monkeypatch.delenv(SWITCH)
    assert internal.parser_backend(table) == internal.ParserBackend.LR_TABLE
    assert internal.parser_backend(templated) == internal.ParserBackend.TEMPLATE_DFA
    return table, templated


def walk_both(table, templated, ids, seed, rounds, steps):
    """Equal masks before every commit; equal commit answers and acceptance
    after it. Mostly allowed tokens, sometimes any token of `ids`."""
    rng = np.random.default_rng(seed)
    committed = rejected = 0
    for _ in range(rounds):
        a, b = table.start(), templated.start()
        trail = []
        for _ in range(steps):
            ma, mb = a.mask(), b.mask()
            assert np.array_equal(ma, mb), trail
            ok = np.flatnonzero(ma)
            token = int(rng.choice(ids)) if len(ok) == 0 or rng.random() < 0.08 else int(rng.choice(ok))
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
                rejected += 1
                break
            committed += 1
            assert a.is_accepting() == b.is_accepting(), trail
            assert a.forced() == b.forced(), trail
    assert committed > rounds and rejected > 0


@pytest.mark.parametrize("name", GRAMMARS)
def test_template_parser_answers_as_the_table_small_vocab(name, monkeypatch):
    table, templated = compile_both(GRAMMARS[name], small_vocab(), monkeypatch)
    walk_both(table, templated, list(range(len(SMALL_TOKENS))), seed=14, rounds=60, steps=40)


@pytest.mark.parametrize("name", GRAMMARS)
def test_template_parser_answers_as_the_table_llama3_slice(name, llama3, monkeypatch):
    _, id_to_bytes = llama3
    piece = {i: b for i, b in id_to_bytes.items() if i < 12000}
    table, templated = compile_both(GRAMMARS[name], Vocab.from_id_to_bytes(piece), monkeypatch)
    walk_both(table, templated, sorted(piece), seed=102, rounds=16, steps=30)


def test_direct_regular_grammar_takes_the_template_parser(monkeypatch):
    # A right-linear Lark grammar of many rules is handed over as one
    # direct-regular automaton; the template parser is prepared from the
    # automaton itself.
    rules = ["start: r0"] + [f'r{i}: "a{i % 7}" r{i + 1} | "b" r{(i * 3) % 40} | "c{i % 5}"' for i in range(40)]
    source = "\n".join(rules + ['r40: "z"'])
    tokens = [b"a0", b"a1", b"a2", b"a3", b"a4", b"a5", b"a6", b"b", b"c0", b"c1", b"c2", b"c3", b"c4", b"z", b"a",
              b"c", b"ba0", b"c4z"]
    vocab = Vocab.from_id_to_bytes(dict(enumerate(tokens)))
    table, templated = compile_both(lambda: Grammar.from_lark(source), vocab, monkeypatch)
    walk_both(table, templated, list(range(len(tokens))), seed=3, rounds=60, steps=30)


def test_switch_set_before_the_process_starts():
    # The way a user sets it: in the environment of the program.
    script = (
        "import _zorvane\n"
        "from _zorvane import Grammar, Optimization, Vocab\n"
        "v = Vocab.from_id_to_bytes({0: b'[', 1: b']', 2: b'1', 3: b', '})\n"
        "c = Grammar.from_json_schema({'type': 'array', 'items': {'type': 'integer'}})"
        ".compile(v, optimization=Optimization.FAST_BUILD)\n"
        "s = c.start()\n"
        "s.commit_bytes(b'[1, 1]')\n"
        "assert s.is_accepting()\n"
        "print(_zorvane._internal.parser_backend(c))\n"
    )
    for value, want in [(" true ", "TEMPLATE_DFA"), ("on", "TEMPLATE_DFA"), ("TRUE", "LR_TABLE"), ("0", "LR_TABLE")]:
        env = dict(os.environ, **{SWITCH: value}, PYTHONPATH=os.pathsep.join(sys.path))
        run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stderr
        assert run.stdout.strip().endswith(want), (value, run.stdout)
