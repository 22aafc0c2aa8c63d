#include "zorvane/runtime/dynamic_mask/slice_trie.hpp"

namespace zorvane::runtime {

const U8Set& DynamicMaskSliceTrie::first_bytes() const {
  return first_bytes_.get_or_init([this] { return dfa ? dfa->first_bytes() : U8Set(); });
}

}  // namespace zorvane::runtime
