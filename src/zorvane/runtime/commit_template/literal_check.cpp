#include "zorvane/runtime/commit_template/literal_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/runtime/commit_template/template_order.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime::commit::template_programs::template_advance {

namespace {

using Gss = glr::LeveledGSS<glr::TerminalsDisallowed>;
using Stack = Gss::Stack;

constexpr size_t kMaxInputStacks = 4096;
constexpr uint64_t kMaxLiteralSteps = 1'000'000;
constexpr size_t kCompareBudget = 65'536;
constexpr const char* kDefaultDumpPath = "template-literal-difference.json";

std::optional<uint32_t> link_at(const artifact::HandOverTable& table, uint32_t state) {
  return state < table.size() ? table[state] : std::nullopt;
}

const finite_automata::unweighted_u32::dfa::DFAState* state_of(const LabelDfa& dfa, uint32_t s) {
  return s < dfa.states.size() ? &dfa.states[s] : nullptr;
}

nlohmann::ordered_json stacks_json(const std::vector<Stack>& stacks) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& [stack, acc] : stacks) out.push_back(stack);
  return out;
}

std::string accumulators_text(const std::vector<Stack>& stacks) {
  std::string out = "[";
  for (size_t i = 0; i < stacks.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", fmt::join(stacks[i].first, " "), stacks[i].second.debug_string());
  }
  return out + "]";
}

// Appends `line` to `path`, creating the file readable and writable by
// everyone (before the process mask).
void append_line(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) invariant::fail_internal_invariant(fmt::format("cannot open template trace file {}", path));
  const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    invariant::fail_internal_invariant(fmt::format("cannot write template trace file {}", path));
  }
}

void write_file(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) invariant::fail_internal_invariant(fmt::format("cannot open template literal dump {}", path));
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) {
    invariant::fail_internal_invariant(fmt::format("cannot write template literal dump {}", path));
  }
}

}  // namespace

bool literal_check_enabled() {
  static const bool on = util::switches::diag_template_literal();
  return on;
}

namespace detail {

std::optional<std::vector<Stack>> literal_outputs(const CommitTemplateDfas& templ,
                                                  const std::vector<Stack>& inputs, uint64_t max_steps) {
  struct Item {
    Phase phase;
    uint32_t state;
    std::vector<uint32_t> stack;
  };
  std::vector<Stack> out;
  uint64_t steps = 0;
  for (const auto& [input, acc] : inputs) {
    std::vector<Item> work{{Phase::Pop, templ.pop.start_state, input}};
    std::set<std::tuple<Phase, uint32_t, std::vector<uint32_t>>> visited;
    while (!work.empty()) {
      if (++steps > max_steps) return std::nullopt;
      Item item = std::move(work.back());
      work.pop_back();
      if (!visited.emplace(item.phase, item.state, item.stack).second) continue;
      const LabelDfa& dfa = item.phase == Phase::Pop ? templ.pop : item.phase == Phase::Read ? templ.read : templ.push;
      const auto* s = state_of(dfa, item.state);
      if (s == nullptr) continue;
      if (s->is_accepting) out.emplace_back(item.stack, acc);
      switch (item.phase) {
        case Phase::Push:
          for (const auto& [label, target] : s->transitions) {
            auto pushed = item.stack;
            pushed.push_back(static_cast<uint32_t>(label) & ~kPushBit);
            work.push_back({Phase::Push, target, std::move(pushed)});
          }
          break;
        case Phase::Read:
          if (!item.stack.empty()) {
            if (auto e = s->transitions.find(static_cast<int32_t>(item.stack.back())); e != s->transitions.end()) {
              work.push_back({Phase::Read, e->second, item.stack});
            }
          }
          if (auto q = link_at(templ.read_to_push, item.state)) work.push_back({Phase::Push, *q, item.stack});
          break;
        case Phase::Pop:
          if (!item.stack.empty()) {
            auto e = s->transitions.find(static_cast<int32_t>(item.stack.back()));
            if (e == s->transitions.end()) e = s->transitions.find(kDefaultLabel);
            if (e != s->transitions.end()) {
              auto popped = item.stack;
              popped.pop_back();
              work.push_back({Phase::Pop, e->second, std::move(popped)});
            }
          }
          if (auto r = link_at(templ.pop_to_read, item.state)) work.push_back({Phase::Read, *r, item.stack});
          if (auto q = link_at(templ.pop_to_push, item.state)) work.push_back({Phase::Push, *q, item.stack});
          break;
      }
    }
  }
  return out;
}

}  // namespace detail

void debug_validate_template_output(const CommitTemplateDfas& templ, const Gss& input, const Gss& output,
                                    uint32_t terminal) {
  if (!literal_check_enabled()) return;
  const auto inputs = input.to_stacks(kMaxInputStacks);
  if (!inputs) return;
  const auto literal = detail::literal_outputs(templ, *inputs, kMaxLiteralSteps);
  if (!literal) return;
  if (terminal == 1) {
    if (util::switches::diag_template_trace_set()) {
      const auto path = util::switches::diag_template_trace();
      if (!path) invariant::fail_internal_invariant("template trace path is not valid text");
      nlohmann::ordered_json line;
      line["terminal"] = 1;
      line["input"] = stacks_json(*inputs);
      line["output"] = stacks_json(*literal);
      line["accumulators"] = accumulators_text(*inputs);
      append_line(*path, line.dump() + "\n");
    }
  }
  const Gss expected = Gss::from_stacks(*literal);
  if (expected.semantically_eq(output, kCompareBudget) == std::optional<bool>(true)) return;
  nlohmann::ordered_json dump;
  dump["terminal"] = terminal;
  dump["template"] = templ.to_json();
  dump["input_stacks"] = stacks_json(*inputs);
  dump["literal_stacks"] = stacks_json(*literal);
  if (auto actual = output.to_stacks(kMaxInputStacks)) {
    dump["actual_stacks"] = stacks_json(*actual);
  } else {
    dump["actual_stacks"] = nullptr;
  }
  dump["input_debug"] = input.debug_string();
  const auto path = util::switches::diag_template_literal_path();
  write_file(path ? *path : std::string(kDefaultDumpPath), dump.dump());
  invariant::fail_internal_invariant(fmt::format(
      "template GSS output differs from independent literal interpretation for terminal {}", terminal));
}

}  // namespace zorvane::runtime::commit::template_programs::template_advance
