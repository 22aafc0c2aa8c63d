// One phase of the import front's profile output: with
// ZORVANE_PROFILE_COMPILE_SUMMARY on (lenient reader, read when the phase
// opens) it prints "[zorvane/profile][import-phase-start] name={}" at once
// and "[zorvane/profile][import-phase-end] name={} elapsed_ms={:.3}" on
// `end()`. A phase left without `end()` (its step failed) prints no end line.
// Cost: one environment read per phase. Not shared between threads.
#pragma once

#include <chrono>

namespace zorvane::public_api {

class ImportPhase {
 public:
  explicit ImportPhase(const char* name);
  // Prints the end line once; returns the elapsed milliseconds (0 when off).
  double end();

 private:
  const char* name_;
  bool on_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace zorvane::public_api
