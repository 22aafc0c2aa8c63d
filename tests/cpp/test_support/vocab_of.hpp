// A vocabulary made of the given token texts, token i being tokens[i].
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zorvane/vocab/vocab.hpp"

namespace zorvane::test_support {

inline vocab::Vocab vocab_of(const std::vector<std::string>& tokens) {
  std::vector<vocab::TokenBytes> pairs;
  for (size_t i = 0; i < tokens.size(); ++i) {
    pairs.push_back({static_cast<uint32_t>(i), std::vector<uint8_t>(tokens[i].begin(), tokens[i].end())});
  }
  return vocab::Vocab::new_(std::move(pairs));
}

}  // namespace zorvane::test_support
