// The Python `Vocab`: a library vocabulary plus the end-of-generation ids found
// in a llama-cpp model (empty for the dict constructors). Immutable after
// construction; other binding files take it as an argument and read `vocab`.
#pragma once

#include <cstdint>
#include <vector>

#include "zorvane/vocab/vocab.hpp"

namespace zorvane::python {

struct PyVocab {
  vocab::Vocab vocab;
  std::vector<uint32_t> llama_cpp_end_token_ids;  // ascending
};

}  // namespace zorvane::python
