#include "zorvane/compiler/static_road/vocab_prewarm.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "zorvane/compiler/dynamic_road/ordered_vocab.hpp"
#include "zorvane/compiler/dynamic_road/runtime_dynamic_vocab.hpp"
#include "zorvane/compiler/dynamic_road/vocab_digest.hpp"
#include "zorvane/terminal_dwa/families/schemes.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::compiler::static_road {

namespace {

Result<void> prepare_dynamic_mask(const vocab::Vocab& vocab) {
  auto [artifacts, profile] = get_ordered_vocab_trie_artifacts_for_vocab(vocab);
  auto prepared = prepared_runtime_dynamic_vocab_with_qlp(artifacts);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return {};
}

}  // namespace

Result<void> prepare_vocab_for_compile(const vocab::Vocab& vocab) {
  const bool profile = util::switches::profile_vocab_prepare();
  Result<void> result;
  auto step = [&](const char* name, auto&& work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    if (profile) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      const std::string line = fmt::format("[zorvane/profile][vocab_prepare] name={} ms={:.3f}\n", name, ms);
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  };
  step("packed_token_bytes", [&] { (void)prepare_vocab_packed_token_bytes(vocab); });
  step("terminal_dwa", [&] { terminal_dwa::families::prepare_vocab_for_terminal_dwa(vocab); });
  step("possible_matches", [&] { (void)get_ordered_vocab_trie_artifacts_for_vocab(vocab); });
  step("dynamic_mask", [&] { result = prepare_dynamic_mask(vocab); });
  return result;
}

Result<void> prepare_vocab_for_dynamic_compile(const vocab::Vocab& vocab) {
  (void)prepare_vocab_packed_token_bytes(vocab);
  (void)vocab_content_digest(vocab);
  terminal_dwa::families::prepare_vocab_for_terminal_dwa(vocab);
  return prepare_dynamic_mask(vocab);
}

}  // namespace zorvane::compiler::static_road
