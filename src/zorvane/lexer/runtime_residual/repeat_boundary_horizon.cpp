// The vocabulary repeat horizon of a residual runtime's oracle body.
#include "zorvane/lexer/runtime_residual/repeat_boundary_horizon.hpp"

#include <memory>
#include <mutex>

#include "zorvane/lexer/compiler/repeat_horizon.hpp"
#include "zorvane/lexer/runtime_residual/residual_runtime_store.hpp"

namespace zorvane::lexer {

std::optional<uint64_t> vocabulary_repeat_boundary_horizon(const VirtualResidualRuntime& runtime,
                                                           const vocab::Vocab& vocab,
                                                           VocabularyRepeatHorizonCache& cache) {
  std::shared_ptr<const DFA> body;
  {
    auto& store = ResidualRuntimeAccess::store(runtime);
    std::lock_guard lock(store.mutex);
    if (!store.liveness_oracle || !store.liveness_oracle->body) return std::nullopt;
    body = store.liveness_oracle->body;
  }
  // The body is immutable and shared, so the horizon runs after the store
  // lock is released: its per-token pass runs on the data-parallel pool, and
  // a worker that stole a task needing this runtime's lock must not wait on a
  // lock held by the thread it is helping.
  return cache.horizon_for_dfa(*body, vocab);
}

}  // namespace zorvane::lexer
