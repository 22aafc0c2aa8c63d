"""Decoding a deeply nested document: commit and mask-fill time, and the
process's thread count while it runs (decoding starts no thread, however deep
the parse stack).

The grammar nests parentheses, `s ::= '(' s ')' | 'a'`; the document is
DEPTH opening parentheses, 'a', then DEPTH closing ones, committed in chunks
of 1,000 bytes, with a mask filled at the deepest point and at the end. A
watcher samples /proc/self/status every millisecond.

Run from the repository root with the module importable, e.g.
  PYTHONPATH=build/python:python python3 bench/python/deep_nesting_bench.py [depth]
"""

import sys
import threading
import time

import numpy as np

from zorvane import Grammar, Optimization, Vocab

GRAMMAR = "start s; nt s ::= '(' s ')' | 'a';"
CHUNK = 1000



def commit_run(state, byte, n):
    """Commits `n` copies of `byte` in CHUNK-byte calls."""
    for _ in range(n // CHUNK):
        state.commit_bytes(byte * CHUNK)
    state.commit_bytes(byte * (n % CHUNK))

def thread_count():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise RuntimeError("no thread count in /proc/self/status")


def main():
    depth = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    vocab = Vocab.from_id_to_bytes({0: b"(", 1: b")", 2: b"a"})
    constraint = Grammar.from_zorv(GRAMMAR).compile(vocab, optimization=Optimization.FAST_BUILD)
    words = np.zeros(constraint.mask_len(), dtype=np.int32)

    peak = [0]
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            peak[0] = max(peak[0], thread_count())
            time.sleep(0.001)

    watcher = threading.Thread(target=watch)
    watcher.start()
    time.sleep(0.01)
    before = thread_count()  # this thread and the watcher, among others
    try:
        state = constraint.start()
        t0 = time.perf_counter()
        commit_run(state, b"(", depth)
        t1 = time.perf_counter()
        state.fill_mask(words)
        t2 = time.perf_counter()
        state.commit_bytes(b"a")
        commit_run(state, b")", depth)
        t3 = time.perf_counter()
        state.fill_mask(words)
        accepting = state.is_accepting()
    finally:
        stop.set()
        watcher.join()
    after = thread_count()
    print(f"depth={depth} accepting={accepting}")
    print(f"commit_s open={t1 - t0:.3f} close={t3 - t2:.3f} total={t1 - t0 + t3 - t2:.3f}")
    print(f"fill_mask_ms at_depth={(t2 - t1) * 1e3:.2f}")
    print(f"threads before={before} peak_during={peak[0]} after_watcher_stopped={after}")
    if peak[0] != before:
        sys.exit("decoding started a thread")


if __name__ == "__main__":
    main()
