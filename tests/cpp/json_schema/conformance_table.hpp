// Test helper: the JSON Schema conformance table, read from
// conformance_cases.json and then every other conformance_*.json of the
// same folder in name order, as one list of cases.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zorvane/json_schema/json_value.hpp"

namespace zorvane::json_schema {

inline std::vector<std::filesystem::path> conformance_table_files(
    const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> rest;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != "conformance_cases.json" && name.starts_with("conformance_") &&
        name.ends_with(".json")) {
      rest.push_back(entry.path());
    }
  }
  std::sort(rest.begin(), rest.end());
  std::vector<std::filesystem::path> files{dir / "conformance_cases.json"};
  files.insert(files.end(), rest.begin(), rest.end());
  return files;
}

// Every case of every table file; a file that does not read or parse is a
// test failure and contributes nothing.
inline std::vector<JsonValue> load_conformance_table(const std::filesystem::path& dir) {
  std::vector<JsonValue> cases;
  for (const auto& path : conformance_table_files(dir)) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::stringstream buf;
    buf << in.rdbuf();
    auto parsed = parse_schema_json(buf.str());
    EXPECT_TRUE(parsed.has_value()) << path;
    if (!parsed) continue;
    for (const auto& c : parsed->items()) cases.push_back(c);
  }
  return cases;
}

}  // namespace zorvane::json_schema
