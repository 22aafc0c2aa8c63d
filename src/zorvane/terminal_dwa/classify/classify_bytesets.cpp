#include "zorvane/terminal_dwa/classify/classify_bytesets.hpp"

#include <algorithm>
#include <bit>
#include <chrono>

#include "zorvane/invariant/check.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/util/profile.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::terminal_dwa::classify {

namespace {
constexpr uint32_t kNone = 0xFFFFFFFFu;

void or_bits_below(uint64_t* row, const lexer::BitSet& set, uint32_t t_count) {
  for (uint64_t t : set.iter()) {
    if (t >= t_count) break;
    row[t / 64] |= uint64_t{1} << (t % 64);
  }
}
}  // namespace

bool SharedClassifyBytesets::RouteKeyLess::operator()(const RouteKey& a, const RouteKey& b) const {
  if (a.first.len() != b.first.len()) return a.first.len() < b.first.len();
  const auto wa = a.first.words();
  const auto wb = b.first.words();
  if (!std::equal(wa.begin(), wa.end(), wb.begin(), wb.end())) {
    return std::lexicographical_compare(wa.begin(), wa.end(), wb.begin(), wb.end());
  }
  return std::less<const DisallowedFollowMap*>()(a.second.get(), b.second.get());
}

ReverseByteTransitions build_reverse_transitions_by_byte(const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
  ReverseByteTransitions out;
  if (pairs.empty()) return out;
  std::map<uint32_t, uint32_t> local;  // target -> group number
  std::vector<uint32_t> counts;
  for (const auto& [src, dst] : pairs) {
    auto [it, fresh] = local.emplace(dst, static_cast<uint32_t>(out.targets.size()));
    if (fresh) {
      out.targets.push_back(dst);
      counts.push_back(0);
    }
    ++counts[it->second];
  }
  out.offsets.assign(out.targets.size() + 1, 0);
  for (size_t g = 0; g < counts.size(); ++g) out.offsets[g + 1] = out.offsets[g] + counts[g];
  out.sources.resize(pairs.size());
  std::vector<uint32_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
  for (const auto& [src, dst] : pairs) out.sources[cursor[local[dst]]++] = src;
  return out;
}

std::shared_ptr<const SharedClassifyBytesets> SharedClassifyBytesets::build(const lexer::Tokenizer& tok,
                                                                            uint32_t t_count) {
  const bool profile = util::switches::profile_compile() || util::switches::profile_tokenizer_timing();
  const auto start = std::chrono::steady_clock::now();
  auto out = std::make_shared<SharedClassifyBytesets>();
  const uint32_t n = tok.num_states();
  const size_t w = (size_t{t_count} + 63) / 64;
  out->num_states = n;
  out->words_per_terminal_set = w;
  out->has_epsilon_transitions = tok.has_epsilon_transitions();
  std::vector<uint64_t> reach(256 * w, 0), match(256 * w, 0);
  out->dense_transitions.assign(size_t{n} * 256, kNone);
  const bool output_index = !util::switches::disable_classify_ti_output_index();

  // Closure phase: matched (CM) and matched-or-future (CR) over each
  // state's epsilon closure.
  const auto closure_start = std::chrono::steady_clock::now();
  std::vector<uint64_t> cm(size_t{n} * w, 0), cr(size_t{n} * w, 0);
  if (n > 0) {
    const auto closures = tok.all_singleton_epsilon_closures();
    for (uint32_t s = 0; s < n; ++s) {
      const auto closure = closures != nullptr ? closures->get(s) : std::nullopt;
      ZORVANE_ASSERT(closure.has_value(), "singleton epsilon closure state out of range");
      for (uint32_t c : *closure) {
        or_bits_below(cm.data() + size_t{s} * w, tok.matched_terminal_bitset(c), t_count);
        or_bits_below(cr.data() + size_t{s} * w, tok.matched_terminal_bitset(c), t_count);
        or_bits_below(cr.data() + size_t{s} * w, tok.possible_future_terminals(c), t_count);
      }
    }
  }
  const double closure_ms = util::elapsed_ms(closure_start);

  std::vector<std::vector<uint32_t>> match_states(t_count), future_states(t_count);
  out->final_states.assign(n, false);
  out->state_future_words.assign(size_t{n} * w, 0);
  out->first_future_terminal.assign(n, kNone);
  uint64_t transitions = 0;
  for (uint32_t s = 0; s < n; ++s) {
    auto matched = std::make_shared<std::vector<uint32_t>>();
    for (uint32_t t : tok.matched_terminals(s)) {
      if (t < t_count) matched->push_back(t);
    }
    for (uint32_t t : *matched) match_states[t].push_back(s);
    out->final_states[s] = !matched->empty();
    if (output_index) out->state_matched_terminals.push_back(std::move(matched));
    const auto fw = tok.possible_future_terminals(s).words();
    uint64_t* row = out->state_future_words.data() + size_t{s} * w;
    for (size_t i = 0; i < w && i < fw.size(); ++i) row[i] = fw[i];
    for (size_t i = 0; i < w; ++i) {
      if (row[i] != 0) {
        out->first_future_terminal[s] = static_cast<uint32_t>(i * 64 + std::countr_zero(row[i]));
        break;
      }
    }
    if (output_index) {
      auto fut = std::make_shared<std::vector<uint32_t>>();
      for (uint64_t t : tok.possible_future_terminals_iter(s)) {
        if (t >= t_count) break;
        fut->push_back(static_cast<uint32_t>(t));
        future_states[t].push_back(s);
      }
      out->state_future_terminals.push_back(std::move(fut));
    }
    auto it = tok.transitions_from(s);
    while (auto pr = it.next()) {
      const auto [c, target] = *pr;
      ++transitions;
      out->dense_transitions[size_t{c} * n + s] = target;
      out->transitions_by_byte[c].push_back({s, target});
      if (target < n) {
        for (size_t i = 0; i < w; ++i) {
          reach[size_t{c} * w + i] |= cr[size_t{target} * w + i];
          match[size_t{c} * w + i] |= cm[size_t{target} * w + i];
        }
      }
    }
  }
  for (auto& list : match_states) out->terminal_match_states.push_back(std::make_shared<const std::vector<uint32_t>>(std::move(list)));
  for (auto& list : future_states) out->terminal_future_states.push_back(std::make_shared<const std::vector<uint32_t>>(std::move(list)));
  if (!out->has_epsilon_transitions) {
    out->reverse_byte_transitions.reserve(256);
    for (const auto& pairs : out->transitions_by_byte) out->reverse_byte_transitions.push_back(build_reverse_transitions_by_byte(pairs));
  }
  const double scan_ms = util::elapsed_ms(start);

  const auto transpose_start = std::chrono::steady_clock::now();
  out->terminal_bytes.assign(t_count, lexer::U8Set());
  out->last_bytes.assign(t_count, lexer::U8Set());
  out->first_bytes.assign(t_count, lexer::U8Set());
  for (uint32_t c = 0; c < 256; ++c) {
    for (size_t i = 0; i < w; ++i) {
      for (uint64_t r = reach[c * w + i]; r != 0; r &= r - 1) {
        const size_t t = i * 64 + std::countr_zero(r);
        if (t < t_count) out->terminal_bytes[t].insert(static_cast<uint8_t>(c));
      }
      for (uint64_t m = match[c * w + i]; m != 0; m &= m - 1) {
        const size_t t = i * 64 + std::countr_zero(m);
        if (t < t_count) out->last_bytes[t].insert(static_cast<uint8_t>(c));
      }
    }
  }
  if (n > 0) {
    const auto initial = tok.execute_from_state_end_only({}, 0);
    for (uint32_t c = 0; c < 256; ++c) {
      for (uint32_t s : tok.step_all(initial, static_cast<uint8_t>(c))) {
        for (uint64_t t : tok.matched_terminals_iter(s)) {
          if (t < t_count) out->first_bytes[t].insert(static_cast<uint8_t>(c));
        }
        for (uint64_t t : tok.possible_future_terminals_iter(s)) {
          if (t < t_count) out->first_bytes[t].insert(static_cast<uint8_t>(c));
        }
      }
    }
  }
  if (profile) {
    util::ProfileLine("classify_bytesets")
        .kv("terminals", t_count)
        .kv("states", n)
        .kv("transitions", transitions)
        .kv("words_per_terminal_set", w)
        .ms("closure_output_ms", closure_ms)
        .ms("scan_ms", scan_ms)
        .ms("transpose_and_first_ms", util::elapsed_ms(transpose_start))
        .ms("total_ms", util::elapsed_ms(start))
        .emit();
  }
  return out;
}

void prewarm_shared_classify_cache(const lexer::Tokenizer& tok, uint32_t terminals, ClassifyBytesetsSlot& slot) {
  (void)slot.get_or_init([&] { return SharedClassifyBytesets::build(tok, terminals); });
}

std::shared_ptr<const SharedClassifyBytesets> classify_bytesets_from(const lexer::Tokenizer& tok, uint32_t terminals,
                                                                     ClassifyBytesetsSlot* slot) {
  if (slot == nullptr) return SharedClassifyBytesets::build(tok, terminals);
  return slot->get_or_init([&] { return SharedClassifyBytesets::build(tok, terminals); });
}

}  // namespace zorvane::terminal_dwa::classify
