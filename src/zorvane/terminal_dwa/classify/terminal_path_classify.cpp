#include "zorvane/terminal_dwa/classify/terminal_path_classify.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/terminal_dwa/classify/finite_literals.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::classify {

namespace {

bool meets_filter(const lexer::BitSet& terms, const lexer::BitSet& filter) {
  for (uint64_t t : terms.iter()) {
    if (filter.contains(t)) return true;
  }
  return false;
}

bool config_has_future_in(const lexer::Tokenizer& tok, std::span<const uint32_t> states, const lexer::BitSet& filter) {
  for (uint32_t s : states) {
    if (meets_filter(tok.possible_future_terminals(s), filter)) return true;
  }
  return false;
}

}  // namespace

std::vector<bool> terminal_path_flags(const std::vector<uint8_t>& classes, uint8_t cls) {
  std::vector<bool> out(classes.size());
  for (size_t t = 0; t < classes.size(); ++t) out[t] = classes[t] == cls;
  return out;
}

lexer::BitSet heuristic_terminal_path_two_plus(const VocabClassificationFacts& facts,
                                               const SharedClassifyBytesets& bs,
                                               const DisallowedFollowMap* disallowed, uint32_t t_count) {
  lexer::BitSet out(t_count);
  for (uint32_t i = 0; i < t_count; ++i) {
    if (!bs.last_bytes[i].intersects(facts.token_bytes)) continue;
    lexer::U8Set next;
    for (uint8_t x : bs.last_bytes[i]) next.union_with(facts.adjacent_pairs[x]);
    if (next.is_empty()) continue;
    for (uint32_t k = 0; k < t_count; ++k) {
      if (bs.first_bytes[k].intersects(next) && follow_allowed(disallowed, i, k)) {
        out.set(i);
        out.set(k);
      }
    }
  }
  return out;
}

void suffix_terminal_candidates_nfa(const lexer::Tokenizer& tok, std::span<const uint8_t> bytes,
                                    const lexer::BitSet& filter, lexer::BitSet& out) {
  out.clear_all();
  auto add = [&](const lexer::BitSet& terms) {
    for (uint64_t t : terms.iter()) {
      if (filter.contains(t) && t < out.len()) out.set(t);
    }
  };
  if (tok.num_states() == 0) return;
  lexer::StateIdList cur = tok.execute_from_state_end_only({}, 0);
  for (uint8_t b : bytes) {
    if (!config_has_future_in(tok, cur, filter)) return;
    cur = tok.step_all(cur, b);
    if (cur.empty()) return;
    for (uint32_t s : cur) add(tok.matched_terminal_bitset(s));
  }
  for (uint32_t s : cur) add(tok.possible_future_terminals(s));
}

ExactTerminalPathTwoPlus exact_terminal_path_two_plus(const lexer::Tokenizer& tok, const vocab::Vocab& vocab,
                                                      const DisallowedFollowMap* disallowed,
                                                      const lexer::BitSet& h) {
  const size_t t_count = h.len();
  auto result = ExactTerminalPathTwoPlus::empty(t_count);
  if (h.is_empty() || vocab.entries().empty()) return result;
  std::vector<uint32_t> starts;
  for (uint32_t s = 0; s < tok.num_states(); ++s) {
    if (meets_filter(tok.possible_future_terminals(s), h)) starts.push_back(s);
  }
  if (starts.empty()) return result;
  const lexer::StateIdList start_config = tok.epsilon_closure_states(starts);
  lexer::BitSet rest(t_count);
  for (const auto& e : vocab.entries()) {
    const size_t len = e.bytes.size();
    lexer::StateIdList cur = start_config;
    for (size_t p = 1; p < len && !cur.empty(); ++p) {
      cur = tok.step_all(cur, e.bytes[p - 1]);
      std::vector<uint32_t> firsts;
      for (uint32_t s : cur) {
        for (uint64_t t : tok.matched_terminal_bitset(s).iter()) {
          if (h.contains(t) && std::find(firsts.begin(), firsts.end(), t) == firsts.end()) {
            firsts.push_back(static_cast<uint32_t>(t));
          }
        }
      }
      if (firsts.empty()) continue;
      suffix_terminal_candidates_nfa(tok, e.bytes.subspan(p), h, rest);
      for (uint32_t t1 : firsts) {
        for (uint64_t t2 : rest.iter()) {
          if (!follow_allowed(disallowed, t1, static_cast<uint32_t>(t2))) continue;
          result.two_plus.set(t1);
          result.two_plus.set(t2);
          result.record_witness(e.id, e.bytes.data(), len, p, t1, t2);
        }
      }
    }
  }
  return result;
}

std::vector<uint8_t> classify_terminal_path_lengths_with_probe(std::string_view label, const lexer::Tokenizer& tok,
                                                               const vocab::Vocab& vocab,
                                                               const DisallowedFollowMap* disallowed,
                                                               uint32_t t_count, ClassifyBytesetsSlot* slot,
                                                               const TerminalPathProbe* probe) {
  if (t_count == 0) return {};
  const auto facts = vocab_classification_facts(vocab);
  const auto bs = classify_bytesets_from(tok, t_count, slot);
  ZORVANE_ASSERT(bs->terminal_bytes.size() == t_count, "classification byte sets built for {} terminals, not {}",
                 bs->terminal_bytes.size(), t_count);
  const lexer::BitSet h = heuristic_terminal_path_two_plus(*facts, *bs, disallowed, t_count);
  const uint64_t n = h.count_ones();

  std::optional<ExactTerminalPathTwoPlus> exact;
  if (n >= 1 && n <= 64) exact = exact_terminal_path_two_plus_finite_literals(h, tok, vocab, disallowed, t_count);
  if (!exact && n >= 1 && n <= 64 && util::switches::classify_finite_follower_empty() &&
      finite_follower_empty_certificate(h, tok, vocab, disallowed, *bs, t_count)) {
    exact = ExactTerminalPathTwoPlus::empty(t_count);
  }
  if (!exact) exact = exact_terminal_path_two_plus_candidate_dfa(tok, vocab, disallowed, h, *bs, probe);

  if (util::switches::terminal_path_strict_reference()) {
    const auto reference = exact_terminal_path_two_plus(tok, vocab, disallowed, h);
    ZORVANE_ASSERT(reference.two_plus.is_subset(exact->two_plus),
                   "candidate-DFA terminal-path classification missed a direct boundary from the generic exact "
                   "reference in partition {}: exact={} reference={}",
                   label, exact->two_plus.debug(), reference.two_plus.debug());
  }
  if (const auto dump = util::switches::dump_terminal_path_witnesses(); dump && (*dump == "1" || *dump == label)) {
    const auto& exprs = tok.exprs();
    for (uint64_t t : h.iter()) {
      const std::string expr =
          exprs != nullptr && t < exprs->size() ? "Some(" + (*exprs)[t].debug() + ")" : std::string("None");
      const std::string line = fmt::format(
          "[zorvane/dump][terminal_path_witness] partition={} terminal={} expr={} heuristic_two_plus=1 "
          "exact_two_plus={} witness={}\n",
          label, t, expr, exact->two_plus.contains(t) ? 1 : 0, debug_optional_witness(exact->witnesses[t]));
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  std::vector<uint8_t> classes(t_count, kTerminalPathSingle);
  for (uint32_t t = 0; t < t_count; ++t) {
    if (!bs->terminal_bytes[t].intersects(facts->token_bytes)) {
      classes[t] = kTerminalPathUntouched;
    } else if (exact->two_plus.contains(t)) {
      classes[t] = kTerminalPathTwoPlus;
    }
  }
  return classes;
}

}  // namespace zorvane::terminal_dwa::classify
