#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zorvane/util/fx_hash.hpp"
#include "zorvane/util/once_cell.hpp"
#include "zorvane/util/profile.hpp"

namespace zorvane::util {
namespace {

TEST(FxHash, OneStepIsRotateXorMultiply) {
  EXPECT_EQ(fx_add(0, 1), kFxSeed);
  EXPECT_EQ(fx_add(1, 0), (uint64_t{1} << 5) * kFxSeed);
  FxHasher h;
  h.add(1);
  h.add(2);
  EXPECT_EQ(h.finish(), fx_add(fx_add(0, 1), 2));
}

TEST(OnceCell, InitialisesOnceUnderContentionAndResets) {
  OnceCell<int> cell;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_EQ(cell.get_or_init([&] { return ++runs * 7; }), 7); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  OnceCell<int> copy = cell;
  EXPECT_EQ(*copy.get(), 7);
  cell.reset();
  EXPECT_FALSE(cell.is_set());
  EXPECT_EQ(cell.get_or_init([] { return 3; }), 3);
  EXPECT_FALSE(cell.set(4));
}

TEST(ProfileLine, Format) {
  auto line = ProfileLine("tokenizer").kv("states", 12).ms("total_ms", 1.23456).kv("name", "x");
  EXPECT_EQ(line.text(), "[zorvane/profile][tokenizer] states=12 total_ms=1.235 name=x");
}

}  // namespace
}  // namespace zorvane::util

#include "zorvane/util/utf8.hpp"

namespace zorvane::util {
namespace {

TEST(Utf8, CharLenTable) {
  const std::pair<std::string_view, size_t> cases[] = {
      {"a", 1},           {"\xC3\xA9", 2},     {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x98\x80", 4},
      {"\x80", 0},        {"\xC0\xAF", 0},     {"\xC3", 0},         {"\xE0\x80\x80", 0},
      {"\xED\xA0\x80", 0}, {"\xF4\x90\x80\x80", 0}, {"\xF5\x80\x80\x80", 0}, {"", 0},
  };
  for (const auto& [text, len] : cases) EXPECT_EQ(utf8_char_len(text, 0), len) << text.size();
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo"));
  EXPECT_FALSE(is_valid_utf8("h\xC3"));
}

}  // namespace
}  // namespace zorvane::util
