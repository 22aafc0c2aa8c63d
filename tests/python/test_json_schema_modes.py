"""The JSON string compatibility mode of the JSON Schema lowering.

In compatibility mode a `\\u` escape in a string or key is accepted only for
a control character or U+007F (and `\\/` not at all), so `json.dumps`' default
output for non-ASCII text (`"\\u00e9"`) is refused; in standard mode every JSON
escape is accepted. The mode is chosen per thread when a thread first lowers
a schema: `ZORVANE_PELLARIN_COMPAT` decides when it is set (off when empty or
"0"), otherwise the program's name does (off when it contains "test" or
"integration", on for every other program, so on for `python3 app.py` and for
`python3 -m pytest` alike).

Every test here whose answer depends on the mode chooses it explicitly, in
both modes: a fresh thread reads the variable again, so one process can run
both."""

import json
import os
import subprocess
import sys
import threading

import pytest

from _zorvane import Grammar, Optimization, Vocab

MODE = "ZORVANE_PELLARIN_COMPAT"


@pytest.fixture(scope="module")
def byte_vocab():
    return Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})


def in_mode(compat, work, monkeypatch):
    """Runs `work()` on a new thread whose mode is `compat`; returns its
    result (or raises its exception)."""
    monkeypatch.setenv(MODE, "1" if compat else "0")
    out = {}

    def body():
        try:
            out["value"] = work()
        except BaseException as e:  # handed to the caller's thread
            out["error"] = e

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    if "error" in out:
        raise out["error"]
    return out["value"]


def verdict(schema, text, vocab):
    state = Grammar.from_json_schema(schema).compile(vocab, optimization=Optimization.FAST_BUILD).start()
    try:
        state.commit_bytes(text.encode())
    except ValueError:
        return "refused"
    return "accepted" if state.is_accepting() else "prefix"


@pytest.mark.parametrize(
    "schema, text, compat, standard",
    [
        # json.dumps' default (ensure_ascii) output is the difference users meet.
        ({"type": "string"}, json.dumps("é"), "refused", "accepted"),
        ({"type": "string"}, json.dumps("😀"), "refused", "accepted"),
        ({"type": "string", "maxLength": 3}, json.dumps("éé"), "refused", "accepted"),
        ({"type": "string", "pattern": "^a.$"}, json.dumps("aé"), "refused", "accepted"),
        ({"type": "object"}, json.dumps({"é": 1}), "refused", "accepted"),
        ({"additionalProperties": {"type": "integer"}}, json.dumps({"é": 1}), "refused", "accepted"),
        ({"type": "string"}, '"\\u0041"', "refused", "accepted"),
        ({"type": "string"}, '"\\/"', "refused", "accepted"),
        # Raw UTF-8 and control-character escapes pass in both modes.
        ({"type": "string"}, json.dumps("é", ensure_ascii=False), "accepted", "accepted"),
        ({"type": "string"}, json.dumps("\x01\x7f"), "accepted", "accepted"),
        ({"type": "object", "properties": {"é": {"type": "integer"}}}, json.dumps({"é": 1}), "accepted",
         "accepted"),
        # A literal is matched as JSON writes it without escapes, in both modes.
        ({"const": "é"}, json.dumps("é"), "refused", "refused"),
        ({"const": "é"}, json.dumps("é", ensure_ascii=False), "accepted", "accepted"),
    ],
)
def test_string_escapes_in_both_modes(byte_vocab, monkeypatch, schema, text, compat, standard):
    assert in_mode(True, lambda: verdict(schema, text, byte_vocab), monkeypatch) == compat
    assert in_mode(False, lambda: verdict(schema, text, byte_vocab), monkeypatch) == standard


PROBE = """
import json
from _zorvane import Grammar, Optimization, Vocab
v = Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})
s = Grammar.from_json_schema({"type": "string"}).compile(v, optimization=Optimization.FAST_BUILD).start()
try:
    s.commit_bytes(json.dumps("é").encode())
    print("accepted")
except ValueError:
    print("refused")
"""


@pytest.mark.parametrize(
    "program, setting, answer",
    [
        ("app", None, "refused"),  # what `python3 app.py` gets
        ("integration_runner", None, "accepted"),
        ("my_tests", None, "accepted"),
        ("my_tests", "1", "refused"),
        ("app", "0", "accepted"),
        ("app", "", "accepted"),
    ],
)
def test_default_mode_follows_the_program_name_unless_set(program, setting, answer):
    # The program name is the C-level argv[0]; a subprocess shows what a
    # program of that name gets.
    env = {k: v for k, v in os.environ.items() if k != MODE}
    if setting is not None:
        env[MODE] = setting
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    argv0 = os.path.join(os.path.dirname(sys.executable), program)
    result = subprocess.run([argv0, "-c", PROBE], executable=sys.executable, env=env, capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == answer
