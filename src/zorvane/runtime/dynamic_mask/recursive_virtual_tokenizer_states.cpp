#include "zorvane/runtime/dynamic_mask/recursive_virtual_tokenizer_states.hpp"

namespace zorvane::runtime {

std::optional<uint32_t> RecursiveVirtualTokenizerStates::scoped_state(uint32_t base,
                                                                      size_t component,
                                                                      uint32_t local) {
  if (component > UINT32_MAX) return std::nullopt;
  const std::pair<uint32_t, uint32_t> key(static_cast<uint32_t>(component), local);
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = store_.scoped_by_local.find(key); it != store_.scoped_by_local.end()) {
    return it->second;
  }
  if (store_.next_state < base) store_.next_state = base;
  const uint32_t id = store_.next_state;
  if (id >= (uint32_t{1} << 31)) return std::nullopt;
  // Insert into both maps or neither, so a failed allocation cannot leave
  // them out of step.
  auto [it, inserted] = store_.scoped_by_local.emplace(key, id);
  try {
    store_.local_by_scoped.emplace(id, key);
  } catch (...) {
    store_.scoped_by_local.erase(it);
    throw;
  }
  store_.next_state = id + 1;
  return id;
}

std::optional<std::pair<uint32_t, uint32_t>> RecursiveVirtualTokenizerStates::local_state(
    uint32_t scoped) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = store_.local_by_scoped.find(scoped);
  if (it == store_.local_by_scoped.end()) return std::nullopt;
  return it->second;
}

}  // namespace zorvane::runtime
