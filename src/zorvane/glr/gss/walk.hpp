// Recursive GSS walks run on an explicit, heap-allocated stack of frames.
//
// A graph may be as deep as the document is nested (a hundred thousand
// levels and more), so no walk may recurse on the native stack, and decoding
// never starts a thread to find a larger one: every walk that would recurse
// is written as a machine `W` of frames and run by `run_walk`, whose stack
// lives on the heap. The caller's stack use is constant, whatever the depth.
//
// A walk `W` provides `Call`, `Result`, `Frame` and:
//   std::optional<Result> enter(Call, std::vector<Frame>&)
//       the call's answer when it needs no sub-call (a trivial case, a memo
//       hit), otherwise pushes the call's frame and answers nothing;
//   std::optional<Call> next(Frame&)
//       the frame's next sub-call, or nothing once it needs no more;
//   void give(Frame&, Result)
//       the answer to the frame's last sub-call;
//   Result leave(Frame&)
//       the frame's own answer (after which the frame is dropped).
// `run_walk` makes the calls in the order the recursion makes them: a frame
// asks for its next sub-call only after the previous one has been answered
// in full, and work a frame does between sub-calls happens in `next` and
// `give`, so memo tables fill in the recursion's order and every result,
// node identity and sharing is the recursion's.
// Frames may move (the stack is a vector): they hold handles, indices or
// pointers into nodes that outlive the walk, never pointers into frames.
#pragma once

#include <optional>
#include <utility>
#include <vector>

namespace zorvane::glr {

template <class W>
typename W::Result run_walk(W& w, typename W::Call call) {
  using Result = typename W::Result;
  std::vector<typename W::Frame> frames;
  if (std::optional<Result> r = w.enter(std::move(call), frames)) return std::move(*r);
  while (true) {
    if (std::optional<typename W::Call> c = w.next(frames.back())) {
      // A call answered at once pushed no frame: its caller is still on top.
      if (std::optional<Result> r = w.enter(std::move(*c), frames)) {
        w.give(frames.back(), std::move(*r));
      }
      continue;
    }
    Result r = w.leave(frames.back());
    frames.pop_back();
    if (frames.empty()) return r;
    w.give(frames.back(), std::move(r));
  }
}

}  // namespace zorvane::glr
