#include "zorvane/runtime/dynamic_mask/slice_trie.hpp"

namespace zorvane::runtime {

const U8Set& DynamicMaskSliceTrie::first_bytes() const {
  return first_bytes_.get_or_init([this] {
    U8Set bytes;
    if (!dfa || dfa->state_count() == 0 || dfa->class_count == 0) return bytes;
    const size_t states = dfa->state_count();
    for (int b = 0; b < 256; ++b) {
      if (static_cast<size_t>(b) >= dfa->byte_to_class.size()) break;
      const uint32_t cls = dfa->byte_to_class[b];
      if (cls >= dfa->class_count || cls >= dfa->transitions.size()) continue;
      const uint32_t target = dfa->transitions[cls];  // from start state 0
      if (target < states && target < dfa->can_reach_accepting.size() &&
          dfa->can_reach_accepting[target]) {
        bytes.insert(static_cast<uint8_t>(b));
      }
    }
    return bytes;
  });
}

}  // namespace zorvane::runtime
