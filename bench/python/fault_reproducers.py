"""Reproducers of faults users met, each run in its own process: every case
must end in a correct answer or a clear ValueError within 2 s and 500 MB.

Each case prints one line: its name, the wall time of the case body (module
import and small vocabularies excluded), the peak resident memory the body
added, the outcome (the answer, or the ValueError's first words) and a verdict:
"ok", "SLOW" (over 2 s), "BIG" (over 500 MB), "WRONG" (a wrong answer or
another exception) or "KILLED" (over the 30 s or 3 GB guard).

Run from the repository root with the module importable, e.g.
  PYTHONPATH=build/python:python python3 bench/python/fault_reproducers.py [name-filter]
"""

import json
import os
import subprocess
import sys
import textwrap

TIME_LIMIT_S = 2.0
MEMORY_LIMIT_MB = 500
GUARD_S = 30
GUARD_BYTES = 3 << 30

# Shared prologue of every case: helpers to decode, check masks and report.
PROLOGUE = r'''
import json, resource, sys, time
import numpy as np
from zorvane import Grammar, Optimization, Vocab, DynamicConstraint
FB = Optimization.FAST_BUILD

def allowed(state, n):
    return {t for t in range(n) if state.mask(n)[t]}

def committable(state, n):
    ok = set()
    for t in range(n):
        c = state.clone()
        try:
            c.commit_token(t)
        except ValueError:
            continue
        if not c.is_rejected():
            ok.add(t)
    return ok

def no_dead_end(constraint, n, steps=6):
    """Every token a mask allows leads to a state that accepts or allows more."""
    frontier = [constraint.start()]
    for _ in range(steps):
        nxt = []
        for s in frontier:
            for t in allowed(s, n):
                c = s.clone()
                c.commit_token(t)
                if not c.is_accepting() and not allowed(c, n):
                    return False
                nxt.append(c)
        frontier = nxt[:8]
    return True

def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
'''

CASES = {
    # Two giant terminals: the start mask must allow exactly the tokens that commit.
    "giant_pair_zorv": r'''
v = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"aa"})
c = Grammar.from_zorv("start s; nt s ::= W P; t W ::= /a{4096}/; t P ::= /b{0,4096}/;").compile(v, optimization=FB)
s = c.start()
result = allowed(s, 3) == committable(s, 3) == {0, 2}
''',
    "giant_choice_zorv": r'''
v = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"aa"})
c = Grammar.from_zorv("start s; nt s ::= W | P; t W ::= /a{4096}/; t P ::= /b{0,4096}/;").compile(v, optimization=FB)
s = c.start()
result = allowed(s, 3) == committable(s, 3) == {0, 1, 2}
''',
    "giant_pair_lark": r'''
v = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"aa"})
c = Grammar.from_lark('start: A B\nA: "a"~4096\nB: "b"~0..4096\n').compile(v, optimization=FB)
s = c.start()
result = allowed(s, 3) == committable(s, 3) == {0, 2}
''',
    "giant_pair_dynamic": r'''
v = Vocab.from_id_to_bytes({0: b"a", 1: b"b", 2: b"aa"})
d = DynamicConstraint.from_zorv_grammar("start s; nt s ::= W P; t W ::= /a{4096}/; t P ::= /b{0,4096}/;", v)
result = {t for t in range(3) if d.start().mask(3)[t]} == {0, 2}
''',
    # Dead ends: an empty sub-language is pruned or the whole grammar is refused.
    "empty_required_member": r'''
result = no_dead_end(Grammar.from_json_schema({"type": "object", "properties": {"id": False}, "required": ["id"]})
                     .compile(Vocab.from_id_to_bytes({i: bytes([b]) for i, b in enumerate(b'{}"id: ')}), optimization=FB), 7)
''',
    "empty_array_items": r'''
result = no_dead_end(Grammar.from_json_schema({"type": "array", "items": False, "minItems": 2})
                     .compile(Vocab.from_id_to_bytes({i: bytes([b]) for i, b in enumerate(b'[], 1')}), optimization=FB), 5)
''',
    "empty_zorv_class": r'''
result = no_dead_end(Grammar.from_zorv("start S; nt S ::= A [] 'x' | 'y'; t A ::= 'a';")
                     .compile(Vocab.from_id_to_bytes({0: b"a", 1: b"x", 2: b"y"}), optimization=FB), 3)
''',
    "empty_ebnf": r'''
result = no_dead_end(Grammar.from_ebnf('root ::= " " []').compile(Vocab.from_id_to_bytes({0: b" ", 1: b"a"}),
                                                                optimization=FB), 2)
''',
    "integer_min_above_max": r'''
Grammar.from_json_schema({"type": "integer", "minimum": 5, "maximum": 1}).compile(
    Vocab.from_id_to_bytes({0: b"1", 1: b"5"}), optimization=FB)
result = False
''',
    # The empty sentence is accepted before the first commit.
    "nullable_start": r'''
v = Vocab.from_id_to_bytes({0: b"a"})
result = all(g.compile(v, optimization=FB).start().is_accepting() for g in
             [Grammar.from_lark('start: "a"?'), Grammar.from_zorv("start s; nt s ::= 'a'?;"),
              Grammar.from_ebnf('root ::= ""')])
''',
    # Invalid schema keyword values are schema errors.
    "schema_ref_not_string": r'''
Grammar.from_json_schema({"$ref": 7}).compile(Vocab.from_id_to_bytes({0: b"1"}), optimization=FB)
result = False
''',
    "schema_type_empty": r'''
Grammar.from_json_schema({"type": []}).compile(Vocab.from_id_to_bytes({0: b"1"}), optimization=FB)
result = False
''',
    "schema_dynamic_ref": r'''
Grammar.from_json_schema({"$dynamicRef": "#node"}).compile(Vocab.from_id_to_bytes({0: b"1"}), optimization=FB)
result = False
''',
    # Legacy zorv regexes: malformed or unsupported syntax is refused, never read otherwise.
    "legacy_regexes": r'''
v = Vocab.from_id_to_bytes({0: b"a", 1: b"b"})
refused = 0
for rx in [r"\b", "^a$", "(", "a{2,1}", "[z-a]", "a{99999999999999999999}"]:
    try:
        Grammar.from_zorv("start s; t s ::= /" + rx + "/;").compile(v, optimization=FB)
    except ValueError:
        refused += 1
result = refused == 6
''',
    # Shorthand classes inside brackets keep their meaning.
    "lark_bracket_shorthand": r'''
v = Vocab.from_id_to_bytes({i: bytes([b]) for i, b in enumerate(b"abcSW$ ")})
c = Grammar.from_lark(r"start: /[\S]+/").compile(v, optimization=FB)
s = c.start(); s.commit_bytes(b"abc")
n = Grammar.from_lark(r"start: /[^\W\d]\w*/").compile(v, optimization=FB)
w = n.start(); w.commit_bytes(b"Wa")
try:
    n.start().commit_bytes(b"$")
    dollar_refused = False
except ValueError:
    dollar_refused = True
result = s.is_accepting() and w.is_accepting() and dollar_refused
''',
    "lark_case_flag": r'''
v = Vocab.from_id_to_bytes({0: b"SELECT", 1: b"select"})
c = Grammar.from_lark('start: "select"i').compile(v, optimization=FB)
s = c.start(); s.commit_bytes(b"SELECT")
result = s.is_accepting()
''',
    # One commit_bytes call costs what the same bytes cost in pieces.
    "commit_nested_30000": r'''
v = Vocab.from_id_to_bytes({i: bytes([b]) for i, b in enumerate(b"[], 0")})
c = Grammar.from_json_schema({"type": "array", "items": {"$ref": "#"}}).compile(v, optimization=FB)
s = c.start(); s.commit_bytes(b"[" * 30000)
result = not s.is_rejected()
''',
    "commit_nested_zorv": r'''
v = Vocab.from_id_to_bytes({0: b"(", 1: b")", 2: b"a"})
c = Grammar.from_zorv("start s; nt s ::= '(' s ')' | 'a';").compile(v, optimization=FB)
s = c.start(); s.commit_bytes(b"(" * 30000)
result = not s.is_rejected()
''',
    # forced() is bounded by work.
    "forced_ambiguous_repeat": r'''
v = Vocab.from_id_to_bytes({0: b"a"})
s = Grammar.from_zorv("start s; nt s ::= 'a'{0,1000} 'a'{0,1000};").compile(v, optimization=FB).start()
s.forced()
result = True
''',
    "forced_ambiguous_lark": r'''
v = Vocab.from_id_to_bytes({0: b"a"})
s = Grammar.from_lark('start: "a"~0..99999999 "a"~0..99999999').compile(v, optimization=FB).start()
s.forced()
result = True
''',
    # Compiles that used to reach gigabytes: a limit fires early, or the compile is linear.
    "literal_alternatives_zorv": r'''
alts = " | ".join("'w%d'" % i for i in range(100000))
Grammar.from_zorv("start s; nt s ::= " + alts + ";").compile(Vocab.from_id_to_bytes({0: b"w"}), optimization=FB)
result = True
''',
    "literal_alternatives_lark": r'''
alts = " | ".join('"w%d"' % i for i in range(100000))
Grammar.from_lark("start: " + alts).compile(Vocab.from_id_to_bytes({0: b"w"}), optimization=FB)
result = True
''',
    "literal_alternatives_ebnf": r'''
alts = " | ".join('"w%d"' % i for i in range(100000))
Grammar.from_ebnf("root ::= " + alts).compile(Vocab.from_id_to_bytes({0: b"w"}), optimization=FB)
result = True
''',
    "prefix_items_1000": r'''
Grammar.from_json_schema({"type": "array", "prefixItems": [{"type": "integer"}] * 1000}).compile(
    Vocab.from_id_to_bytes({0: b"1"}), optimization=FB)
result = True
''',
    "optional_properties_10000": r'''
props = {"p%d" % i: {"type": "integer"} for i in range(10000)}
Grammar.from_json_schema({"type": "object", "properties": props}).compile(
    Vocab.from_id_to_bytes({0: b"1"}), optimization=FB)
result = True
''',
    "required_properties_10000": r'''
props = {"p%d" % i: {"type": "integer"} for i in range(10000)}
Grammar.from_json_schema({"type": "object", "properties": props, "required": list(props)}).compile(
    Vocab.from_id_to_bytes({0: b"1"}), optimization=FB)
result = True
''',
    "optional_properties_2000_compile": r'''
props = {"p%d" % i: {"type": "integer"} for i in range(2000)}
c = Grammar.from_json_schema({"type": "object", "properties": props}).compile(
    Vocab.from_id_to_bytes({i: bytes([b]) for i, b in enumerate(b'{}"p0123456789:, ')}), optimization=FB)
s = c.start(); s.commit_bytes(b'{"p7": 1, "p1999": 2}')
result = s.is_accepting()
''',
    # Token ids and token lengths past documented bounds are refused.
    "token_id_in_grammar": r'''
Grammar.from_zorv("start s; t s ::= @token(4294967295);").compile(Vocab.from_id_to_bytes({0: b"a"}), optimization=FB)
result = False
''',
    "token_id_end_token": r'''
Grammar.from_zorv("start s; t s ::= 'a';").compile(Vocab.from_id_to_bytes({0: b"a"}), end_tokens=[4294967295],
                                                   optimization=FB)
result = False
''',
    "token_id_in_vocab": r'''
Vocab.from_id_to_bytes({0: b"a", 4294967295: b"b"})
result = False
''',
    "mask_size_huge": r'''
Grammar.from_zorv("start s; t s ::= 'a';").compile(Vocab.from_id_to_bytes({0: b"a"}), optimization=FB).start().mask(4294967295)
result = False
''',
    "long_vocab_token": r'''
Vocab.from_id_to_bytes({0: b"a", 1: b"x" * 40000})
result = False
''',
    # Masks over tokens that terminals split many ways share the work.
    "split_mask_dashes_32": r'''
v = Vocab.from_id_to_bytes({i: b"-" * (i + 1) for i in range(32)})
s = Grammar.from_lark('start: x*\nx: A | B\nA: "-"\nB: "--"\n').compile(v, optimization=FB).start()
result = allowed(s, 32) == set(range(32))
''',
    # The template-DFA parser backend on the dynamic road.
    "template_dfa_switch": r'''
import os
assert os.environ.get("ZORVANE_DYNAMIC_TEMPLATE_DFA") == "1"
v = Vocab.from_id_to_bytes({i: bytes([b]) for i, b in enumerate(b'{}[]":,0123456789abc ')})
c = Grammar.from_json_schema({"type": "object", "properties": {"a": {"type": "integer"}}}).compile(v, optimization=FB)
s = c.start(); s.commit_bytes(b'{"a": 12}')
result = s.is_accepting()
''',
}

# Cases that expect a clear ValueError; the others expect `result` to be True
# (a ValueError there is a refusal where an answer was wanted).
EXPECT_ERROR = {
    "integer_min_above_max", "schema_ref_not_string", "schema_type_empty", "schema_dynamic_ref",
    "token_id_in_grammar", "token_id_end_token", "token_id_in_vocab", "mask_size_huge", "long_vocab_token",
}
# Cases where a prompt refusal is as good as an answer, with a text the error
# must hold (a refusal for another reason is wrong).
ERROR_ALLOWED = {
    "literal_alternatives_zorv": "resource limit exceeded", "literal_alternatives_lark": "resource limit exceeded",
    "literal_alternatives_ebnf": "resource limit exceeded", "prefix_items_1000": "resource limit exceeded",
    "optional_properties_10000": "resource limit exceeded", "required_properties_10000": "resource limit exceeded",
    "empty_required_member": "empty language", "empty_array_items": "empty language",
    "empty_zorv_class": "empty language", "empty_ebnf": "empty language", "lark_case_flag": "flag",
}
ENV = {"template_dfa_switch": {"ZORVANE_DYNAMIC_TEMPLATE_DFA": "1"}}

RUNNER = PROLOGUE + r'''
body = sys.stdin.read()
base = rss_mb()
t0 = time.perf_counter()
try:
    scope = dict(globals())
    exec(body, scope)
    outcome = {"result": bool(scope.get("result"))}
except ValueError as e:
    outcome = {"error": str(e)}
except BaseException as e:
    outcome = {"other": type(e).__name__ + ": " + str(e)}
outcome["seconds"] = time.perf_counter() - t0
outcome["mb"] = rss_mb() - base
print(json.dumps(outcome))
'''


def run(name, body):
    def guard():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (GUARD_BYTES, GUARD_BYTES))

    env = dict(os.environ, **ENV.get(name, {}))
    try:
        proc = subprocess.run([sys.executable, "-c", RUNNER], input=textwrap.dedent(body), capture_output=True,
                              text=True, timeout=GUARD_S, env=env, preexec_fn=guard)
    except subprocess.TimeoutExpired:
        return None
    lines = proc.stdout.strip().splitlines()
    return json.loads(lines[-1]) if lines else None


def main():
    pattern = sys.argv[1] if len(sys.argv) > 1 else ""
    print(f"{'case':<34} {'seconds':>8} {'mb':>7}  verdict  outcome")
    failures = 0
    for name, body in CASES.items():
        if pattern not in name:
            continue
        out = run(name, body)
        if out is None:
            verdict, seconds, mb, text = "KILLED", GUARD_S, 0.0, ""
        else:
            seconds, mb = out["seconds"], out["mb"]
            if "error" in out:
                text = out["error"][:90]
                good = name in EXPECT_ERROR or ERROR_ALLOWED.get(name, "\0") in out["error"]
            elif "result" in out:
                text = f"answer {out['result']}"
                good = out["result"] and name not in EXPECT_ERROR
            else:
                text, good = out["other"][:90], False
            verdict = ("WRONG" if not good else "SLOW" if seconds > TIME_LIMIT_S
                       else "BIG" if mb > MEMORY_LIMIT_MB else "ok")
        failures += verdict != "ok"
        print(f"{name:<34} {seconds:>8.2f} {mb:>7.1f}  {verdict:<7}  {text}", flush=True)
    print(f"{failures} of the cases fail")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
