"""Regexes and character classes in the three grammar languages: what a
pattern matches, and which patterns are refused because the regex reader
would otherwise take them as other text."""

import pytest

from _zorvane import Grammar, Optimization, Vocab


@pytest.fixture(scope="module")
def byte_vocab():
    return Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})


def accepts(constraint, text):
    state = constraint.start()
    try:
        state.commit_bytes(text)
    except ValueError:
        return False
    return state.is_accepting()


def check(factory, source, accepted, rejected, vocab):
    constraint = factory(source).compile(vocab, optimization=Optimization.FAST_BUILD)
    assert [t for t in accepted if not accepts(constraint, t)] == []
    assert [t for t in rejected if accepts(constraint, t)] == []


# (source, accepted, rejected). Negated set escapes inside a bracket mean what
# they mean outside it.
ZORV_LANGUAGE = [
    (r"start s; t s ::= /[\S]+/;", [b"abc", b"S", b"\xc3\xa9"], [b"a b", b"\t", b""]),
    (r"start s; t s ::= /[^\W\d]\w*/;", [b"Whale", b"_x1", b"n"], [b"1x", b"$", b"W-"]),
    (r"start s; t s ::= [\D]+;", [b"ab", b"D", b"\xff"], [b"a1", b"7"]),
    (r"start s; t s ::= [\W]/utf8;", [b"$", b"\xc3\xa9"], [b"W", b"a", b"\xff"]),
    (r"zorv 1; start s; t s = /[\s\d]{2}/;", [b" 1", b"\t\n"], [b"ab", b"1"]),
    # The README's and the demo's patterns stay valid in the legacy dialect.
    (r"start s; t s ::= /-?[0-9]{1,3}/;", [b"-12", b"7"], [b"1234", b"-"]),
    (r'start s; t s ::= /"[A-Z][a-z]{1,8} [A-Z][a-z]{1,10}"/;', [b'"Ada Lovelace"'], [b'"ada lovelace"']),
]
LARK_LANGUAGE = [
    (r"start: /[\S]+/", [b"abc", b"S"], [b"a b", b""]),
    # Lark's own Python grammar spells names this way.
    ("start: NAME\nNAME: /[^\\W\\d]\\w*/", [b"Whale", b"_x1", b"abc"], [b"$", b"1x", b"W-"]),
    (r"start: /[ \t\f]+/", [b" \x0c\t"], [b"f", b"t"]),
]
EBNF_LANGUAGE = [
    (r"root ::= [\S]+", [b"abc", b"S"], [b"a b"]),
    (r"root ::= [^\W\d] [\w]*", [b"Whale", b"_1"], [b"1x", b"$"]),
]


@pytest.mark.parametrize("source,accepted,rejected", ZORV_LANGUAGE)
def test_zorv_regex_language(byte_vocab, source, accepted, rejected):
    check(Grammar.from_zorv, source, accepted, rejected, byte_vocab)


@pytest.mark.parametrize("source,accepted,rejected", LARK_LANGUAGE)
def test_lark_regex_language(byte_vocab, source, accepted, rejected):
    check(Grammar.from_lark, source, accepted, rejected, byte_vocab)


@pytest.mark.parametrize("source,accepted,rejected", EBNF_LANGUAGE)
def test_ebnf_class_language(byte_vocab, source, accepted, rejected):
    check(Grammar.from_ebnf, source, accepted, rejected, byte_vocab)


# (source, error text). Each of these used to compile to another language:
# "b" for /\b/, the literal text for /^a$/, nothing for /(/, /a{2,1}/ and
# /[z-a]/, a wrapped bound, and a rule named i for the Lark flag.
ZORV_ERRORS = [
    (r"start s; t s ::= /\b/;", r"invalid regex /\b/ in rule s: unsupported regex escape \b"),
    (r"start s; t s ::= /^a$/;", "invalid regex /^a$/ in rule s: regex anchors are not supported"),
    (r"start s; t s ::= /(/;", "invalid regex /(/ in rule s: unterminated '(' group in regex"),
    (r"start s; t s ::= /a{2,1}/;", "upper bound 1 is smaller than lower bound 2"),
    (r"start s; t s ::= /[z-a]/;", "invalid regex /[z-a]/ in rule s: invalid range z-a in regex character class"),
    (r"start s; t s ::= /a{99999999999999999999}/;", "regex repetition bound is too large"),
    (r"start s; t s ::= [z-a];", "invalid character class [z-a] in rule s: invalid range z-a"),
    (r"zorv 1; start s; t s = /[\b]/;", r"invalid ZORV v1 regex: unsupported regex escape \b"),
]
LARK_ERRORS = [
    ('start: "select"i', "unsupported Lark string flag 'i' in \"select\"i"),
    ("start: /sel/i", "unsupported Lark regex flag 'i' in /sel/i"),
    # A rule named i must not turn the flag into a silent reference.
    ('start: "a"i\ni: "b"', "unsupported Lark string flag 'i'"),
    ("start: /a/x", "unsupported Lark regex flag 'x' in /a/x"),
    (r"start: /[a-\d]/", r"invalid regex /[a-\d]/ in Lark rule start: invalid range a-\d"),
    (r"start: /\bx/", r"unsupported regex escape \b"),
]
EBNF_ERRORS = [
    (r"root ::= [z-a]", "invalid character class [z-a]: invalid range z-a in regex character class"),
    (r"root ::= [\b]", r"invalid character class [\b]: unsupported regex escape \b"),
]


@pytest.mark.parametrize(
    "factory,source,error",
    [(Grammar.from_zorv, s, e) for s, e in ZORV_ERRORS]
    + [(Grammar.from_lark, s, e) for s, e in LARK_ERRORS]
    + [(Grammar.from_ebnf, s, e) for s, e in EBNF_ERRORS],
)
def test_unreadable_patterns_are_refused(byte_vocab, factory, source, error):
    with pytest.raises(ValueError) as info:
        factory(source).compile(byte_vocab, optimization=Optimization.FAST_BUILD)
    assert str(info.value).startswith("Grammar parse error: ")
    assert error in str(info.value)


def test_json_schema_empty_class_stays_empty(byte_vocab):
    # The schema lowering writes a class that matches nothing as [^\s\S];
    # read with \S as the letter S it matched every other byte.
    schema = {"type": "string", "pattern": r"^a[^\s\S]?$"}
    check(Grammar.from_json_schema, schema, [b'"a"'], [b'"ax"', b'"aS"', b'"a "'], byte_vocab)
