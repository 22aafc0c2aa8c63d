"""Shared fixtures: the Llama-3 vocabulary (control tokens left out) and a
bounded JSON grammar whose every walk ends."""

import gzip
import json
import pathlib

import pytest

from _zorvane import Grammar, Optimization, Vocab

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"

# JSON values nested at most two deep, with bounded strings, numbers and
# element counts: a finite language, so a random walk always ends.
JSON_ZORV = r"""
start value;
nt value ::= object | array | scalar;
nt object ::= '{' '}' | '{' pair '}' | '{' pair ',' pair '}';
nt pair ::= STRING ':' inner;
nt array ::= '[' ']' | '[' inner ']' | '[' inner ',' inner ']' | '[' inner ',' inner ',' inner ']';
nt inner ::= scalar | '[' ']' | '[' scalar ']' | '{' STRING ':' scalar '}';
nt scalar ::= STRING | NUMBER | 'true' | 'false' | 'null';
t STRING ::= /"[a-z ]{0,6}"/;
t NUMBER ::= /-?[0-9]{1,3}/;
"""

# JSON in Lark, with ignored whitespace.
JSON_LARK = r"""
?start: value
?value: object | array | string | NUMBER | "true" | "false" | "null"
array: "[" [value ("," value)*] "]"
object: "{" [pair ("," pair)*] "}"
pair: string ":" value
string: STRING
STRING: /"([^"\\\x00-\x1f]|\\["\\\/bfnrt]|\\u[0-9a-fA-F]{4})*"/
NUMBER: /-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/
WS: /[ \t\n\r]+/
%ignore WS
"""


@pytest.fixture(scope="session")
def llama3():
    table = json.load(gzip.open(DATA / "llama3-128k.json.gz"))
    special = set(table["special_token_ids"])
    id_to_bytes = {i: bytes.fromhex(h) for i, h in table["tokens"] if i not in special}
    return Vocab.from_id_to_bytes(id_to_bytes), id_to_bytes


@pytest.fixture(scope="session")
def json_constraint(llama3):
    vocab, _ = llama3
    return Grammar.from_zorv(JSON_ZORV).compile(vocab, optimization=Optimization.FAST_BUILD)
