#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/max_length_pass.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/restricted_observation.hpp"
#include "zorvane/terminal_dwa/l2p/equivalence_analysis/state_equivalence/state_map.hpp"
#include "zorvane/util/env.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::state_equivalence {

// ---- Environment switches (read on every call) ----
std::optional<std::string> state_equiv_passes_value() { return util::switches::state_equiv_passes(); }
std::optional<std::string> l2p_state_equiv_passes_value() { return util::switches::l2p_state_equiv_passes(); }

namespace {

// Unicode white space as the trimming of pass lists understands it: ASCII
// blanks plus the multi-byte spaces of UTF-8 text.
std::string_view trim_unicode(std::string_view s) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (bool changed = true; changed;) {
    changed = false;
    const std::string_view t = util::trim_ascii(s);
    if (t.size() != s.size()) changed = true;
    s = t;
    for (std::string_view ws : kMultiByte) {
      if (s.starts_with(ws)) s.remove_prefix(ws.size()), changed = true;
      if (s.ends_with(ws)) s.remove_suffix(ws.size()), changed = true;
    }
  }
  return s;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::expected<StateEquivalencePassKind, std::string> parse_pass_kind(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  if (t == "restricted_observation") return StateEquivalencePassKind::RestrictedObservation;
  if (t == "max_length") return StateEquivalencePassKind::MaxLength;
  return std::unexpected("unknown state-equivalence pass `" + std::string(t) +
                         "`; expected one of: restricted_observation, max_length");
}

std::string debug_pass_list(const PassList& passes) {
  std::string out = "[";
  for (size_t i = 0; i < passes.size(); ++i) {
    if (i > 0) out += ", ";
    out += passes[i] == StateEquivalencePassKind::MaxLength ? "MaxLength" : "RestrictedObservation";
  }
  return out + "]";
}

PassList parse_passes(std::string_view value) {
  const std::string_view trimmed = trim_unicode(value);
  PassList out;
  if (trimmed.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = trimmed.find(',', start);
    const std::string_view piece = trimmed.substr(start, comma == std::string_view::npos ? trimmed.npos : comma - start);
    auto kind = parse_pass_kind(piece);
    if (!kind) throw util::EnvFlagError(std::string("Invalid ") + util::switches::names::state_equiv_passes +
                                          " value: " + kind.error());
    out.push_back(*kind);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

PassList resolve_pipeline_config(const std::optional<std::string>& specific, const PassList& default_passes) {
  if (specific) return parse_passes(*specific);
  if (auto v = state_equiv_passes_value()) return parse_passes(*v);
  return default_passes;
}

PassList resolve_l2p_pipeline_config(bool include_max_length_by_default) {
  PassList def{StateEquivalencePassKind::RestrictedObservation};
  if (include_max_length_by_default) def.push_back(StateEquivalencePassKind::MaxLength);
  PassList list = resolve_pipeline_config(l2p_state_equiv_passes_value(), def);
  std::erase(list, StateEquivalencePassKind::RestrictedObservation);
  list.insert(list.begin(), StateEquivalencePassKind::RestrictedObservation);
  return list;
}

StateEquivalencePipelineOutcome run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, const artifact::ManyToOneIdMap* initial_state_map,
    const std::vector<bool>* active_terminals, bool is_l2p, const PassList& passes,
    const equivalence::TokenizerView* shared_view, const max_length::ByteClasses* byte_classes,
    bool initial_restricted_observation_certificate, const nfa::PrebuiltSparsePowerset* prebuilt_sparse_powerset) {
  using Kind = StateEquivalencePassKind;
  if (initial_restricted_observation_certificate && (initial_state_map == nullptr || !is_l2p)) {
    invariant::fail_internal_invariant("a restricted-observation certificate requires an L2P initial state map");
  }
  StateEquivalencePipelineOutcome out;
  out.state_map = initial_state_map != nullptr ? *initial_state_map : identity_state_map(tokenizer.num_states());
  const bool has_max_length = std::find(passes.begin(), passes.end(), Kind::MaxLength) != passes.end();
  out.restricted_observation_classes = out.max_length_classes = out.state_map.num_internal();
  out.max_length_skipped = !has_max_length;
  out.restricted_observation_certified = initial_restricted_observation_certificate;
  bool certified = initial_restricted_observation_certificate;
  const std::shared_ptr<const max_length::MaxLengthStatistic> stat = max_length::cached_statistic(vocab);
  const char* max_length_label = is_l2p ? "max_length_kbounded" : "max_length_stable";
  const bool epsilon = tokenizer.has_epsilon_transitions();
  // A prebuilt powerset describes the L2P partition's view only.
  const nfa::PrebuiltSparsePowerset* prebuilt = is_l2p ? prebuilt_sparse_powerset : nullptr;
  // A vector<bool> has no contiguous storage; the passes read a bool span.
  std::unique_ptr<bool[]> mask_store;
  equivalence::TerminalMask mask;
  if (active_terminals != nullptr) {
    mask_store.reset(new bool[active_terminals->size()]);
    std::copy(active_terminals->begin(), active_terminals->end(), mask_store.get());
    mask = equivalence::TerminalMask(mask_store.get(), active_terminals->size());
  }
  equivalence::TerminalMask* mask_ptr = active_terminals != nullptr ? &mask : nullptr;

  for (const Kind kind : passes) {
    if (kind == Kind::MaxLength) {
      if (is_l2p && (certified || (shared_view != nullptr && !epsilon &&
                                   equivalence::TokenizerView::is_relevant_byte_congruent(
                                       *shared_view, out.state_map, stat->presence)))) {
        out.max_length_skipped = false;
        out.max_length_congruence_certified = true;
        out.max_length_ms = 0;
        out.max_length_classes = out.state_map.num_internal();
        out.restricted_observation_certified = true;
        out.pass_profiles.push_back({"max_length_congruence_certified", 0, out.max_length_classes, kind, false});
        continue;
      }
      out.restricted_observation_certified = false;
      const auto start = std::chrono::steady_clock::now();
      if (epsilon && prebuilt != nullptr) {
        out.state_map = nfa::compute_state_map_from_prebuilt_sparse_powerset(tokenizer, &out.state_map, true,
                                                                             stat->max_token_len, *prebuilt, nullptr);
      } else {
        out.state_map = max_length::compute_state_map(tokenizer, *stat, &out.state_map, mask_ptr, is_l2p,
                                                      shared_view, byte_classes);
      }
      out.max_length_skipped = false;
      out.max_length_ms = ms_since(start);
      out.max_length_classes = out.state_map.num_internal();
      out.pass_profiles.push_back({max_length_label, out.max_length_ms, out.max_length_classes, kind, false});
      certified = false;
      continue;
    }
    if (!is_l2p) invariant::fail_internal_invariant("restricted-observation state equivalence is L2P-only");
    if (certified) {
      out.restricted_observation_ms = 0;
      out.restricted_observation_classes = out.state_map.num_internal();
      out.pass_profiles.push_back(
          {"restricted_observation_certified", 0, out.restricted_observation_classes, kind, true});
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    if (epsilon) {
      out.state_map = prebuilt != nullptr
                          ? nfa::compute_state_map_from_prebuilt_sparse_powerset(tokenizer, &out.state_map, false, 0,
                                                                                 *prebuilt, nullptr)
                          : nfa::compute_state_map(tokenizer, *stat, active_terminals, &out.state_map, false, 0);
    } else {
      if (shared_view == nullptr) {
        invariant::fail_internal_invariant("L2P restricted observation requires the shared analysis view");
      }
      out.state_map = restricted_observation::compute_state_map(*shared_view, stat->presence, &out.state_map,
                                                                byte_classes, has_max_length);
    }
    out.restricted_observation_ms = ms_since(start);
    out.restricted_observation_classes = out.state_map.num_internal();
    out.pass_profiles.push_back(
        {"restricted_observation", out.restricted_observation_ms, out.restricted_observation_classes, kind, false});
    certified = out.restricted_observation_certified = epsilon || has_max_length;
  }
  return out;
}

}  // namespace zorvane::terminal_dwa::state_equivalence
