#include "zorvane/terminal_dwa/state_reduction/partition_local_tokenizer.hpp"

#include <tbb/parallel_for.h>

#include <chrono>
#include <string>
#include <variant>

#include "zorvane/lexer/compiler/tokenizer_build.hpp"
#include "zorvane/terminal_dwa/classify/char_type_partition.hpp"
#include "zorvane/terminal_dwa/classify/vocab_partition_set.hpp"
#include "zorvane/terminal_dwa/l1/flat_transition_table.hpp"
#include "zorvane/terminal_dwa/state_reduction/switch_readers.hpp"
#include "zorvane/terminal_dwa/synthesis/bounded_synthesis.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa {

namespace sw = util::switches;
using lexer::Expr;

// The synthesized lexer automaton, compiled without the global tokenizer.
struct PrecompiledSynthesisPairs {
  lexer::DFA dfa;
  double precompile_ms = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

void print_decline(std::string_view stage, uint64_t horizon, uint64_t global_states) {
  if (!compile_profile_enabled()) return;
  util::ProfileLine("partition_local_synthesis")
      .kv("selected", false)
      .kv("stage", stage)
      .kv("horizon", horizon)
      .kv("global_states", global_states)
      .emit();
}

std::string volume_text(Volume v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

enum class Road { Build, Prebuild };

struct GatePass {
  uint64_t horizon = 0;
  bool waived = false;  // the size gate was waived; the estimate decides
};

// Steps 1 to 5: the switch, the partition horizon, the size gate and the
// half-horizon test. Every refusal is silent.
std::optional<GatePass> pass_gates(const vocab::Vocab& vocab, const PartitionLocalSynthesisPlan& plan, Road road,
                                   uint64_t global_states) {
  if (!partition_local_synthesis_enabled()) return std::nullopt;
  const uint64_t tokens = vocab.entries().size();
  if (tokens == 0) return std::nullopt;
  const uint64_t h = vocab.max_token_byte_len();
  if (h == 0 || h >= plan.horizon_limit) return std::nullopt;
  const bool allow_half = sw::partition_local_synthesis_allow_half_horizon();
  const uint64_t min_horizon = sw::partition_local_synthesis_min_horizon().value_or(road == Road::Build ? 8 : 16);
  const uint64_t min_vocab = sw::partition_local_synthesis_min_vocab();
  GatePass pass{h, false};
  if (tokens < min_vocab || h < min_horizon) {
    // Short-token partitions of a large global tokenizer may go on; the
    // state-volume estimate then has to show a large saving.
    const bool waiver = road == Road::Build && h >= 1 && h <= 8 && tokens >= 512 &&
                        sat_mul(global_states, tokens) >= 50'000'000;
    if (!waiver) return std::nullopt;
    pass.waived = true;
  }
  const uint64_t doubled = sat_mul(2, h);
  if (doubled == UINT64_MAX) return std::nullopt;
  if (allow_half ? doubled > plan.horizon_limit : doubled >= plan.horizon_limit) return std::nullopt;
  return pass;
}

struct SynthesisInputs {
  std::shared_ptr<const std::vector<Expr>> full;
  std::shared_ptr<const std::vector<Expr>> synthesized;
};

// Steps 6 and 7: the synthesized expressions, with every unprotected
// terminal back on its full expression. The stage text on a decline.
std::variant<SynthesisInputs, const char*> synthesize_for_partition(const PartitionLocalSynthesisPlan& plan,
                                                                    uint64_t horizon) {
  if (!plan.terminal_expressions) return "unchanged_candidate";
  const auto& full = *plan.terminal_expressions;
  auto synth = synthesize_terminal_expressions_for_horizon(full, horizon);
  if (synth.expressions.empty()) return "unchanged_candidate";
  std::vector<bool> is_protected(full.size());
  if (plan.protected_terminals) {
    for (uint32_t t : *plan.protected_terminals) {
      if (t < full.size()) is_protected[t] = true;
    }
  }
  bool any_changed = false;
  for (size_t i = 0; i < full.size() && i < synth.expressions.size(); ++i) {
    if (is_protected[i]) {
      any_changed = any_changed || !(synth.expressions[i] == full[i]);
    } else {
      synth.expressions[i] = full[i];
    }
  }
  if (!any_changed) return "unchanged_candidate";
  return SynthesisInputs{plan.terminal_expressions,
                         std::make_shared<const std::vector<Expr>>(std::move(synth.expressions))};
}

bool allow_half_horizon() { return sw::partition_local_synthesis_allow_half_horizon(); }

PrecompiledSynthesisPairs precompile(const std::vector<Expr>& synthesized) {
  const auto start = Clock::now();
  lexer::DFA dfa = lexer::build_regex_monolithic(synthesized).into_dfa();
  return PrecompiledSynthesisPairs{std::move(dfa), util::elapsed_ms(start)};
}

// The synthesized tokenizer with a certified map from every global state.
// The map is proven by the vocabulary-exact certifier, which reads lexers
// without epsilon edges only: a global tokenizer that joins components by
// epsilon edges gets nothing here and keeps its own states.
std::optional<std::pair<lexer::Tokenizer, std::vector<uint32_t>>> compile_certified_synthesized_tokenizer(
    const lexer::Tokenizer& global, const SynthesisInputs& inputs, const vocab::Vocab& vocab,
    const PrecompiledSynthesisPairs* precompiled) {
  if (global.has_epsilon_transitions()) return std::nullopt;
  const auto terminals = static_cast<uint32_t>(inputs.synthesized->size());
  if (terminals != global.num_terminals()) return std::nullopt;
  lexer::DFA dfa = precompiled != nullptr ? precompiled->dfa : precompile(*inputs.synthesized).dfa;
  lexer::Tokenizer local = lexer::Tokenizer::from_parts(std::move(dfa), terminals, inputs.synthesized);
  if (!local.isolate_start_state_and_drain_nullable_terminals().empty()) return std::nullopt;
  const auto cert = certify_vocabulary_exact_state_candidates(global, local, vocab, std::nullopt);
  if (cert == nullptr) return std::nullopt;
  return std::pair{std::move(local), cert->map};
}

}  // namespace

bool partition_local_synthesis_enabled() { return sw::partition_local_synthesis(); }
bool fast_partition_local_synthesis_enabled() { return sw::fast_partition_local_synthesis(); }
bool prebuild_partition_local_synthesis_enabled() { return sw::prebuild_partition_local_synthesis(); }
bool partition_local_synthesis_selected(std::string_view label) {
  return label_filter_selects(sw::partition_local_synthesis_filter(), label);
}

bool partition_local_tokenizer_accepted(uint64_t global_states, uint64_t local_states, bool allow_half_horizon) {
  if (local_states >= global_states || global_states - local_states < 1024) return false;
  const uint64_t lhs = sat_mul(allow_half_horizon ? 20 : 4, local_states);
  const uint64_t rhs = sat_mul(allow_half_horizon ? 19 : 3, global_states);
  return lhs != UINT64_MAX && rhs != UINT64_MAX && lhs <= rhs;
}

std::optional<PartitionLocalTokenizer> build_partition_local_tokenizer(const lexer::Tokenizer& global_tokenizer,
                                                                       const vocab::Vocab& partition_vocab,
                                                                       const PartitionLocalSynthesisPlan& plan) {
  const uint64_t g = global_tokenizer.num_states();
  const auto pass = pass_gates(partition_vocab, plan, Road::Build, g);
  if (!pass) return std::nullopt;
  const uint64_t h = pass->horizon;
  const auto start = Clock::now();
  auto synthesized = synthesize_for_partition(plan, h);
  if (const auto* stage = std::get_if<const char*>(&synthesized)) {
    print_decline(*stage, h, g);
    return std::nullopt;
  }
  const SynthesisInputs& inputs = std::get<SynthesisInputs>(synthesized);
  if (pass->waived) {
    Volume full_volume = 0, local_volume = 0;
    auto sat_add = [](Volume a, Volume b) { return a > kMaxVolume - b ? kMaxVolume : a + b; };
    for (uint32_t t : *plan.protected_terminals) {
      if (t >= inputs.full->size()) continue;
      full_volume = sat_add(full_volume, estimated_synthesis_state_volume((*inputs.full)[t]));
      local_volume = sat_add(local_volume, estimated_synthesis_state_volume((*inputs.synthesized)[t]));
    }
    const Volume saving = full_volume > local_volume ? full_volume - local_volume : 0;
    const bool selected = saving > 99'999'999;
    if (compile_profile_enabled()) {
      util::ProfileLine("partition_local_synthesis_estimate")
          .kv("horizon", h)
          .kv("source_states", g)
          .kv("vocab_tokens", partition_vocab.entries().size())
          .kv("protected_terminals", plan.protected_terminals->size())
          .kv("full_volume", volume_text(full_volume))
          .kv("local_volume", volume_text(local_volume))
          .kv("saving_volume", volume_text(saving))
          .ms("probe_ms", util::elapsed_ms(start))
          .kv("selected", selected)
          .emit();
    }
    if (!selected) {
      print_decline("insufficient_estimated_reduction", h, g);
      return std::nullopt;
    }
  }
  if (fast_partition_local_synthesis_enabled()) {
    auto built = compile_certified_synthesized_tokenizer(global_tokenizer, inputs, partition_vocab, nullptr);
    if (built && partition_local_tokenizer_accepted(g, built->first.num_states(), allow_half_horizon())) {
      const double ms = util::elapsed_ms(start);
      if (compile_profile_enabled()) {
        util::ProfileLine("partition_local_synthesis_fast")
            .kv("horizon", h)
            .kv("global_states", g)
            .kv("local_states", built->first.num_states())
            .kv("local_transitions", built->first.transition_count())
            .ms("build_ms", ms)
            .kv("selected", true)
            .emit();
      }
      return PartitionLocalTokenizer{std::move(built->first),
                                     CertifiedFullToSynthesizedStateMap{std::move(built->second)}, ms};
    }
  }
  // The structural pair road needs the pair compile with verified component
  // prefixes, which this build does not have.
  print_decline("structural_pair", h, g);
  return std::nullopt;
}

ReadyPartitionLocalTokenizer make_ready_partition_local_tokenizer(PartitionLocalTokenizer local) {
  auto flat = std::make_shared<const std::vector<uint32_t>>(l1::build_flat_transition_table(local.tokenizer));
  auto slot = std::make_shared<classify::ClassifyBytesetsSlot>();
  classify::prewarm_shared_classify_cache(local.tokenizer, local.tokenizer.num_terminals(), *slot);
  return ReadyPartitionLocalTokenizer{std::move(local), std::move(flat), std::move(slot)};
}

PreparedPartitionLocalTokenizers::PreparedPartitionLocalTokenizers(
    std::vector<std::optional<PreparedPartitionLocalTokenizer>> slots) {
  for (auto& s : slots) {
    auto slot = std::make_unique<Slot>();
    slot->prepared = std::move(s);
    slots_.push_back(std::move(slot));
  }
}

bool PreparedPartitionLocalTokenizers::slot_filled(uint64_t index) const {
  if (index >= slots_.size()) return false;
  std::lock_guard lock(slots_[index]->mutex);
  return slots_[index]->prepared.has_value();
}

std::optional<ReadyPartitionLocalTokenizer> PreparedPartitionLocalTokenizers::prepare_if_available(
    uint64_t partition_index, const lexer::Tokenizer& global_tokenizer, const vocab::Vocab& sub_vocab) const {
  if (partition_index >= slots_.size()) return std::nullopt;
  Slot& slot = *slots_[partition_index];
  std::lock_guard lock(slot.mutex);
  if (!slot.prepared || slot.prepared->vocabulary_len != sub_vocab.entries().size()) return std::nullopt;
  const PreparedPartitionLocalTokenizer prepared = std::move(*slot.prepared);
  slot.prepared.reset();
  const auto start = Clock::now();
  const SynthesisInputs inputs{prepared.full_expressions, prepared.synthesized_expressions};
  auto built =
      compile_certified_synthesized_tokenizer(global_tokenizer, inputs, sub_vocab, prepared.precompiled_pairs.get());
  const uint64_t g = global_tokenizer.num_states();
  if (!built || !partition_local_tokenizer_accepted(g, built->first.num_states(), allow_half_horizon())) {
    return std::nullopt;
  }
  const double ms = util::elapsed_ms(start);
  if (compile_profile_enabled()) {
    util::ProfileLine("partition_local_synthesis_prebuilt")
        .kv("horizon", prepared.horizon)
        .kv("global_states", g)
        .kv("local_states", built->first.num_states())
        .kv("local_transitions", built->first.transition_count())
        .ms("precompile_ms", prepared.precompile_ms)
        .ms("finish_ms", ms)
        .kv("selected", true)
        .emit();
  }
  return make_ready_partition_local_tokenizer(PartitionLocalTokenizer{
      std::move(built->first), CertifiedFullToSynthesizedStateMap{std::move(built->second)}, ms});
}

std::shared_ptr<const PreparedPartitionLocalTokenizers> prepare_partition_local_tokenizers(
    const vocab::Vocab& vocab, const PartitionLocalSynthesisPlan& plan, const CharTypeSubVocabsFn& char_type_sub_vocabs) {
  if (!prebuild_partition_local_synthesis_enabled()) return nullptr;
  if (sw::partition_scheme().value_or("char_type") != "char_type") return nullptr;
  std::vector<vocab::Vocab> subs = char_type_sub_vocabs(vocab);
  const std::optional<std::string> filter = sw::prebuild_partition_local_synthesis_filter();
  auto set = vocab_partition_set();
  const bool custom_rules = !set.has_value() || (*set)->from_environment();
  std::vector<std::optional<PreparedPartitionLocalTokenizer>> slots(subs.size());
  tbb::parallel_for(size_t{0}, subs.size(), [&](size_t i) {
    bool selected;
    if (filter) {
      const auto label = set.has_value() ? std::optional(vocab_partition_label(**set, static_cast<PartitionIndex>(i)))
                                         : std::nullopt;
      selected = label && label_filter_selects(filter, *label);
    } else {
      // The partitions that pay most often; none under custom regex rules.
      selected = !custom_rules && (i <= 2 || i == 4);
    }
    if (!selected) return;
    const vocab::Vocab& sub = subs[i];
    const auto pass = pass_gates(sub, plan, Road::Prebuild, 0);
    if (!pass) return;
    auto synthesized = synthesize_for_partition(plan, pass->horizon);
    auto* inputs = std::get_if<SynthesisInputs>(&synthesized);
    if (inputs == nullptr) return;
    auto pairs = std::make_shared<const PrecompiledSynthesisPairs>(precompile(*inputs->synthesized));
    slots[i] = PreparedPartitionLocalTokenizer{inputs->full,
                                               inputs->synthesized,
                                               plan.protected_terminals,
                                               sub.relevant_bytes(),
                                               pairs,
                                               sub.entries().size(),
                                               pass->horizon,
                                               pairs->precompile_ms};
  });
  return std::make_shared<const PreparedPartitionLocalTokenizers>(std::move(slots));
}

}  // namespace zorvane::terminal_dwa
