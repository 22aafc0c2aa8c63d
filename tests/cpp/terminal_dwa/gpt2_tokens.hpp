// The GPT-2 vocabulary of tests/data as byte strings in id order, read once;
// empty when the file is missing. For the equivalence analyses' real-vocabulary
// checks (link ZLIB::ZLIB and nlohmann_json).
#pragma once

#include <zlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zorvane::terminal_dwa::testing {

inline const std::vector<std::string>& gpt2_tokens() {
  static const std::vector<std::string> tokens = [] {
    std::vector<std::string> out;
    gzFile file = gzopen((std::string(ZORVANE_TEST_DATA_DIR) + "/gpt2-50k.json.gz").c_str(), "rb");
    if (file == nullptr) return out;
    std::string text;
    std::vector<char> buffer(1 << 16);
    for (int n; (n = gzread(file, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0;) text.append(buffer.data(), n);
    gzclose(file);
    const auto json = nlohmann::json::parse(text);
    for (const auto& pair : json["tokens"]) {
      const std::string hex = pair[1].get<std::string>();
      std::string bytes;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      out.push_back(std::move(bytes));
    }
    return out;
  }();
  return tokens;
}

}  // namespace zorvane::terminal_dwa::testing
