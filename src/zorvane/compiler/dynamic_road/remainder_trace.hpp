// The build remainder trace: how long the named stages of a dynamic compile
// (and of other traced operations) take, on which threads, and how they
// nest. A `Session` marks one top-level operation, a `Span` one stage inside
// it on any thread. When the last active session ends, every recorded span
// is written to standard error, sorted by (begin, id), one line each:
//   [zorvane-build-event] pid=P id=I parent=I|- native_thread=T|- runtime_thread=R begin_ns=B end_ns=E label=L
// Times are nanoseconds since the trace state was created.
//
// Switch: ZORVANE_TRACE_BUILD_REMAINDER, read once per process (trimmed,
// ASCII lower-cased "1", "on", "yes" or "true" turn it on). Off, a span
// costs one read of the once-initialised state.
//
// Threads: spans nest per thread (a thread-local current span); work handed
// to another thread passes its parent explicitly. One mutex guards the event
// list, held only to append or to swap it out. Labels must outlive the
// process (string literals).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvane::compiler::remainder_trace {

bool enabled();

class Span {
 public:
  Span(std::string_view label, std::optional<uint64_t> explicit_parent = std::nullopt);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // The span's id (0 when the trace is off).
  uint64_t id() const { return id_; }

 private:
  bool enabled_ = false;
  uint64_t id_ = 0;
  std::optional<uint64_t> parent_;
  std::optional<uint64_t> previous_;
  std::string_view label_;
  unsigned __int128 begin_ns_ = 0;
};

class Session {
 public:
  explicit Session(std::string_view label);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  std::optional<Span> span_;
};

// The innermost live span of the calling thread (for explicit parents).
std::optional<uint64_t> current_span();

// The switch rule on an explicit value (nullopt: unset).
bool trace_switch_from(const std::optional<std::string_view>& value);

}  // namespace zorvane::compiler::remainder_trace
