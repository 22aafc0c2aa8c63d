#include "zorvane/compiler/dynamic_road/remainder_trace.hpp"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/numeric_text.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler::remainder_trace {
namespace {

using u128 = unsigned __int128;

struct Event {
  std::optional<uint64_t> parent;
  std::optional<int32_t> native_thread;
  std::string_view label;
  u128 begin_ns;
  u128 end_ns;
  std::string runtime_thread;
  uint64_t id;
};

struct State {
  std::mutex mutex;
  std::vector<Event> events;
  std::atomic<uint64_t> next_id{1};
  std::atomic<uint64_t> active_sessions{0};
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
};

State* state() {
  static State* s = []() -> State* {
    auto v = util::switches::trace_build_remainder();
    if (!trace_switch_from(v ? std::optional<std::string_view>(*v) : std::nullopt)) return nullptr;
    return new State();  // lives until the process ends
  }();
  return s;
}

thread_local std::optional<uint64_t> tls_current_span;

u128 now_ns(const State& s) {
  return static_cast<u128>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - s.started_at).count());
}

void flush(State& s) {
  std::vector<Event> events;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    events.swap(s.events);
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.begin_ns != b.begin_ns ? a.begin_ns < b.begin_ns : a.id < b.id;
  });
  const int pid = static_cast<int>(getpid());
  std::string text;
  for (const Event& e : events) {
    text += fmt::format("[zorvane-build-event] pid={} id={} parent={} native_thread={} runtime_thread={} "
                        "begin_ns={} end_ns={} label={}\n",
                        pid, e.id, e.parent ? std::to_string(*e.parent) : "-",
                        e.native_thread ? std::to_string(*e.native_thread) : "-", e.runtime_thread,
                        util::u128_text(e.begin_ns), util::u128_text(e.end_ns), e.label);
  }
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

bool trace_switch_from(const std::optional<std::string_view>& value) {
  if (!value) return false;
  std::string v(util::trim_ascii(*value));
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool enabled() { return state() != nullptr; }

std::optional<uint64_t> current_span() { return tls_current_span; }

Span::Span(std::string_view label, std::optional<uint64_t> explicit_parent) {
  State* s = state();
  if (s == nullptr) return;
  enabled_ = true;
  label_ = label;
  id_ = s->next_id.fetch_add(1, std::memory_order_relaxed);
  previous_ = tls_current_span;
  parent_ = explicit_parent ? explicit_parent : previous_;
  tls_current_span = id_;
  begin_ns_ = now_ns(*s);
}

Span::~Span() {
  if (!enabled_) return;
  State* s = state();
  ZORVANE_ASSERT(s != nullptr, "enabled span has trace state");
  const u128 end = now_ns(*s);
  tls_current_span = previous_;
  const long tid = syscall(SYS_gettid);
  std::ostringstream runtime_thread;
  runtime_thread << std::this_thread::get_id();
  Event e{parent_,
          tid < 0 ? std::nullopt : std::optional<int32_t>(static_cast<int32_t>(tid)),
          label_,
          begin_ns_,
          end,
          runtime_thread.str(),
          id_};
  std::lock_guard<std::mutex> lock(s->mutex);
  s->events.push_back(std::move(e));
}

Session::Session(std::string_view label) {
  if (State* s = state()) s->active_sessions.fetch_add(1, std::memory_order_acq_rel);
  span_.emplace(label, std::nullopt);
}

Session::~Session() {
  span_.reset();
  State* s = state();
  if (s == nullptr) return;
  if (s->active_sessions.fetch_sub(1, std::memory_order_acq_rel) == 1) flush(*s);
}

}  // namespace zorvane::compiler::remainder_trace
