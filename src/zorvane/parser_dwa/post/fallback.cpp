#include "zorvane/parser_dwa/post/fallback.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <utility>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/parser_dwa/resolve_negatives.hpp"
#include "zorvane/parser_dwa/services.hpp"
#include "zorvane/parser_dwa/support_det/determinize_supports.hpp"
#include "zorvane/util/switches.hpp"
#include "zorvane/weight/scoped_op_cache.hpp"

namespace zorvane::parser_dwa {

using weight::ScopedWeightOpCache;
using weighted_automata::DWA;
using weighted_automata::DWAState;
using weighted_automata::DwaRowMap;
using weighted_automata::DwaTransitionMap;
using weighted_automata::Label;
using weighted_automata::Weight;
using weighted_automata::WeightedTarget;

using Staging = std::vector<std::tuple<Label, uint32_t, Weight>>;

void emit_transition(DWA& out, Staging* staging, uint32_t source, Label label, uint32_t target,
                     const Weight& weight) {
  if (staging) {
    staging->emplace_back(label, target, weight);
  } else {
    out.add_transition(source, label, target, weight);
  }
}

namespace {

constexpr int64_t kClassWorkBudget = 256'000'000;
constexpr size_t kMaxClassOutputStates = 1'000'000;

struct Member {
  uint32_t state = 0;
  Weight weight;
};
using Subset = std::vector<Member>;
using Contribs = TargetContributions;
using SubsetKey = std::vector<std::pair<uint32_t, uintptr_t>>;

struct Item {
  uint32_t id = 0;
  Subset members;
};

struct PreparedRow {
  uint32_t id = 0;
  DWAState state;
  std::vector<uint32_t> targets;
};

SubsetKey key_of(const Subset& s) {
  SubsetKey key;
  key.reserve(s.size());
  for (const Member& m : s) key.emplace_back(m.state, m.weight.identity());
  return key;
}

class FallbackDeterminizer {
 public:
  FallbackDeterminizer(const DWA& in, std::span<const PossibleOutgoingIds> possible, uint32_t label_count,
                       bool normalize, const PopLabelClasses* classes, size_t max_edges)
      : in_(in), possible_(possible), label_count_(label_count), normalize_(normalize), classes_(classes),
        max_edges_(max_edges), label_rows_(label_count), touched_flag_(label_count, 0) {}

  std::expected<DWA, std::string> run();

 private:
  bool has_classes() const { return classes_ != nullptr; }
  bool is_class_label(Label l) const {
    return has_classes() && l <= PopLabelClasses::kFirstClassLabel &&
           static_cast<int64_t>(PopLabelClasses::kFirstClassLabel) - l <
               static_cast<int64_t>(classes_->class_count());
  }
  size_t class_index(Label l) const { return static_cast<size_t>(PopLabelClasses::kFirstClassLabel - l); }
  bool class_contains(Label cls, uint32_t symbol) const {
    if (!class_masks_.empty()) {
      return symbol < class_masks_.size() && ((class_masks_[symbol] >> class_index(cls)) & 1) != 0;
    }
    return classes_->class_contains(cls, symbol);
  }

  uint32_t new_state() {
    const uint32_t id = out_.add_state();
    return id;
  }
  uint32_t dead_state() {
    if (!dead_) dead_ = new_state();
    return *dead_;
  }
  // The output state of the subset {(t, full)}.
  uint32_t singleton_state(uint32_t t) {
    if (fixed_ids_) {
      if (!published_[t]) {
        published_[t] = 1;
        work_.push_back({t, {{t, Weight::all()}}});
      }
      return t;
    }
    if (const auto it = singleton_map_.find(t); it != singleton_map_.end()) return it->second;
    const uint32_t id = new_state();
    Subset s{{t, Weight::all()}};
    keep_alive_.push_back(s[0].weight);
    subset_map_.emplace(key_of(s), id);
    singleton_map_.emplace(t, id);
    work_.push_back({id, std::move(s)});
    return id;
  }
  void touch(uint32_t label) {
    if (!touched_flag_[label]) {
      touched_flag_[label] = 1;
      touched_.push_back(label);
    }
  }
  bool charge_work(uint64_t units) {
    if (static_cast<uint64_t>(work_budget_) < units) return false;
    work_budget_ -= static_cast<int64_t>(units);
    return true;
  }

  void push_to_label(Label label, uint32_t target, const Weight& w);
  std::optional<std::string> expand(Item item);
  bool fast_copy(const Item& item, std::optional<std::string>& error);
  std::optional<std::string> publish(uint32_t source, Label label, Contribs list, bool explicit_label);
  PreparedRow prepare(uint32_t s) const;
  void install(PreparedRow row);

  const DWA& in_;
  std::span<const PossibleOutgoingIds> possible_;
  uint32_t label_count_;
  bool normalize_;
  const PopLabelClasses* classes_;
  size_t max_edges_;

  DWA out_;
  bool fixed_ids_ = false;
  bool waves_ = false;
  absl::flat_hash_map<SubsetKey, uint32_t> subset_map_;
  absl::flat_hash_map<uint32_t, uint32_t> singleton_map_;
  absl::flat_hash_map<std::pair<uint32_t, uintptr_t>, uint32_t> pair_map_;
  // Every weight whose identity entered a key stays alive for the call.
  std::vector<Weight> keep_alive_;
  std::vector<uint8_t> published_;
  std::deque<Item> work_, pending_;
  std::deque<PreparedRow> prepared_;

  std::vector<Contribs> label_rows_;
  std::vector<uint8_t> touched_flag_;
  std::vector<uint32_t> touched_;
  Contribs default_row_, all_row_;
  std::map<Label, Contribs> other_rows_, class_rows_;
  std::vector<uint64_t> class_masks_;

  std::optional<uint32_t> dead_;
  bool published_default_ = false;
  ScopedWeightOpCache cache_;
  bool staging_on_ = false;
  Staging staging_;
  int64_t work_budget_ = kClassWorkBudget;
  uint64_t edges_ = 0;

  bool detail_on_ = false;
  ParserDwaDeterminizeDetail detail_;
  uint64_t waves_run_ = 0, wave_rows_ = 0, derivative_misses_ = 0;
  uint64_t staged_rows_ = 0, staged_edges_ = 0, max_staged_edges_ = 0, max_staged_capacity_ = 0;
};

void FallbackDeterminizer::push_to_label(Label label, uint32_t target, const Weight& w) {
  if (is_class_label(label)) {
    add_target_contribution(class_rows_[label], target, w);
  } else if (label < 0 || static_cast<uint64_t>(label) >= label_count_) {
    add_target_contribution(other_rows_[label], target, w);
  } else {
    add_target_contribution(label_rows_[label], target, w);
    touch(static_cast<uint32_t>(label));
  }
}

PreparedRow FallbackDeterminizer::prepare(uint32_t s) const {
  PreparedRow row;
  row.id = s;
  const DWAState& src = in_.states()[s];
  DwaRowMap map;
  auto it = src.transitions.entries();
  while (auto e = it.next()) {
    if (e->weight->is_empty()) continue;
    map.emplace(e->label, WeightedTarget{e->target, *e->weight});
    row.targets.push_back(e->target);
  }
  row.state.transitions = DwaTransitionMap::owned(std::move(map));
  row.state.final_weight = src.final_weight;
  return row;
}

void FallbackDeterminizer::install(PreparedRow row) {
  for (const uint32_t t : row.targets) {
    if (!published_[t]) {
      published_[t] = 1;
      work_.push_back({t, {{t, Weight::all()}}});
    }
  }
  out_.states_mut()[row.id] = std::move(row.state);
}

bool FallbackDeterminizer::fast_copy(const Item& item, std::optional<std::string>& error) {
  if (!normalize_ || item.members.size() != 1 || !item.members[0].weight.is_full()) return false;
  const uint32_t s = item.members[0].state;
  if (s >= in_.num_states()) return false;
  const auto& row = in_.states()[s].transitions;
  if (row.find(kDefaultStackLabel)) return false;
  if (has_classes()) {
    auto it = row.entries();
    while (auto e = it.next()) {
      if (is_class_label(e->label)) return false;
    }
  }
  DwaRowMap map;
  auto it = row.entries();
  while (auto e = it.next()) {
    if (e->weight->is_empty()) continue;
    map.emplace(e->label, WeightedTarget{singleton_state(e->target), *e->weight});
  }
  if (has_classes()) {
    if (edges_ > UINT64_MAX - map.size()) {
      error = "class derivative edge overflow";
      return true;
    }
    edges_ += map.size();
    if (edges_ > max_edges_ || out_.num_states() > kMaxClassOutputStates) {
      error = "class derivative representation budget exceeded; no partial predicate returned";
      return true;
    }
  }
  out_.states_mut()[item.id].transitions = DwaTransitionMap::owned(std::move(map));
  return true;
}

std::optional<std::string> FallbackDeterminizer::publish(uint32_t source, Label label, Contribs list,
                                                         bool explicit_label) {
  if (explicit_label && has_classes() && !class_rows_.empty()) {
    uint64_t cost = 0;
    for (const auto& [cls, contribs] : class_rows_) {
      cost += 1;
      if (class_contains(cls, static_cast<uint32_t>(label))) {
        cost += contribs.size();
        for (const auto& [t, w] : contribs) add_target_contribution(list, t, w);
      }
    }
    ++derivative_misses_;
    if (!charge_work(cost)) return "class derivative work budget exceeded";
  }
  const bool default_published = published_default_;
  if (list.empty() && (label == kDefaultStackLabel || !default_published)) return std::nullopt;
  if (has_classes()) {
    if (!charge_work(list.size())) return "class derivative work budget exceeded";
    if (edges_ == UINT64_MAX) return "class derivative edge overflow";
    if (edges_ >= max_edges_ || out_.num_states() >= kMaxClassOutputStates) {
      return "class derivative representation budget exceeded; no partial predicate returned";
    }
    ++edges_;
  }
  Staging* staging = staging_on_ ? &staging_ : nullptr;
  if (list.empty()) {
    emit_transition(out_, staging, source, label, dead_state(), Weight::all());
    return std::nullopt;
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Weight*> ws;
  ws.reserve(list.size());
  for (const auto& [t, w] : list) ws.push_back(&w);
  const Weight edge = Weight::union_all(ws);
  if (edge.is_empty()) return std::nullopt;
  uint32_t target = 0;
  if (list.size() == 1 && normalize_) {
    target = singleton_state(list[0].first);
  } else if (list.size() == 1) {
    const auto key = std::make_pair(list[0].first, list[0].second.identity());
    if (const auto it = pair_map_.find(key); it != pair_map_.end()) {
      target = it->second;
    } else {
      target = new_state();
      Subset s{{list[0].first, list[0].second}};
      keep_alive_.push_back(list[0].second);
      pair_map_.emplace(key, target);
      subset_map_.emplace(key_of(s), target);
      work_.push_back({target, std::move(s)});
    }
  } else {
    Subset s;
    s.reserve(list.size());
    for (const auto& [t, w] : list) s.push_back({t, w});
    SubsetKey key = key_of(s);
    if (detail_on_) ++detail_.subset_key_constructions;
    if (const auto it = subset_map_.find(key); it != subset_map_.end()) {
      if (detail_on_) ++detail_.subset_intern_hits;
      target = it->second;
    } else {
      if (detail_on_) ++detail_.subset_intern_misses;
      target = new_state();
      for (const Member& m : s) keep_alive_.push_back(m.weight);
      subset_map_.emplace(std::move(key), target);
      work_.push_back({target, std::move(s)});
    }
  }
  emit_transition(out_, staging, source, label, target, edge);
  return std::nullopt;
}

std::optional<std::string> FallbackDeterminizer::expand(Item item) {
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  const uint32_t id = item.id;
  if (detail_on_) ++detail_.states_processed;
  {
    std::vector<Weight> finals;
    for (const Member& m : item.members) {
      if (m.state >= in_.num_states()) continue;
      const auto& f = in_.states()[m.state].final_weight;
      if (!f) continue;
      Weight x = cache_.intersection(m.weight, *f);
      if (!x.is_empty()) finals.push_back(std::move(x));
    }
    if (!finals.empty()) {
      Weight u = Weight::union_all(finals);
      if (!u.is_empty()) out_.set_final_weight(id, std::move(u));
    }
  }
  std::optional<std::string> error;
  if (fast_copy(item, error)) return error;

  for (const Member& m : item.members) {
    if (m.state >= in_.num_states()) {
      invariant::fail_internal_invariant("index out of range: fallback subset member is not an input state");
    }
    const DWAState& src = in_.states()[m.state];
    std::optional<WeightedTarget> def;
    auto it = src.transitions.entries();
    while (auto e = it.next()) {
      if (e->label == kDefaultStackLabel) {
        def = WeightedTarget{e->target, *e->weight};
        continue;
      }
      if (detail_on_) {
        ++detail_.outgoing_transitions_scanned;
        ++detail_.intersection_calls;
      }
      Weight x = cache_.intersection(m.weight, *e->weight);
      if (x.is_empty()) continue;
      if (detail_on_) ++detail_.nonempty_intersections;
      push_to_label(e->label, e->target, x);
    }
    if (!def) continue;
    const Weight x = cache_.intersection(m.weight, def->weight);
    if (x.is_empty()) continue;
    // The output's default edge serves every label nobody touched, so it may
    // only carry defaults that hold for every label: those of members that
    // can read any symbol (All, or no possible set given). A default of a
    // member that reads only some symbols goes to those symbols' rows alone;
    // in the default row it would let the other symbols through.
    const bool reads_every_label =
        m.state >= possible_.size() || possible_[m.state].kind == PossibleOutgoingIds::Kind::All;
    if (reads_every_label) add_target_contribution(default_row_, def->target, x);
    const auto duplicate = [&](uint64_t labels) {
      if (detail_on_) {
        detail_.fallback_labels_expanded += labels;
        ++detail_.fallback_contrib_entries_duplicated;
      }
    };
    auto it2 = src.transitions.entries();
    while (auto e = it2.next()) {
      if (e->label == kDefaultStackLabel) continue;
      if (is_class_label(e->label)) continue;
      duplicate(1);
      push_to_label(e->label, def->target, x);
    }
    if (m.state < possible_.size()) {
      const PossibleOutgoingIds& p = possible_[m.state];
      if (p.kind == PossibleOutgoingIds::Kind::Set) {
        for (const uint64_t id2 : p.set.iter()) {
          duplicate(1);
          push_to_label(static_cast<Label>(id2), def->target, x);
        }
      } else if (p.kind == PossibleOutgoingIds::Kind::All) {
        duplicate(label_count_);
        add_target_contribution(all_row_, def->target, x);
      }
    }
  }

  if (has_classes() && !class_rows_.empty()) {
    uint64_t total = 0;
    for (const auto& [cls, contribs] : class_rows_) {
      const auto [lo, hi] = classes_->class_scope(cls);
      const uint64_t size = hi - lo;
      const uint64_t excl = classes_->class_exclusions(cls).size();
      total = std::min<uint64_t>(UINT64_MAX - 1, total + (size > excl ? size - excl : 0));
    }
    const bool expand_classes = total <= label_count_ / 2 && default_row_.empty();
    for (const auto& [cls, contribs] : class_rows_) {
      const auto [lo, hi] = classes_->class_scope(cls);
      if (expand_classes) {
        for (uint32_t s = lo; s < hi && s < label_count_; ++s) {
          if (classes_->class_contains(cls, s)) touch(s);
        }
      } else {
        for (const auto& [t, w] : contribs) add_target_contribution(default_row_, t, w);
        for (uint32_t s = 0; s < label_count_; ++s) {
          if (s < lo || s >= hi || !classes_->class_contains(cls, s)) touch(s);
        }
      }
    }
  }
  const auto t1 = clock::now();

  published_default_ = !default_row_.empty() && touched_.size() < label_count_;
  if (has_classes()) {
    staging_.clear();
    const uint64_t remaining = max_edges_ > edges_ ? max_edges_ - edges_ : 0;
    const uint64_t wanted = touched_.size() + other_rows_.size() + (published_default_ ? 1 : 0);
    const uint64_t capacity = std::min(remaining, wanted);
    staging_.reserve(static_cast<size_t>(std::min<uint64_t>(capacity, 1u << 20)));
    max_staged_capacity_ = std::max(max_staged_capacity_, capacity * 24);
  }
  for (const uint32_t label : touched_) {
    touched_flag_[label] = 0;
    Contribs row = std::move(label_rows_[label]);
    label_rows_[label].clear();
    for (const auto& [t, w] : all_row_) add_target_contribution(row, t, w);
    if (!error) error = publish(id, static_cast<Label>(label), std::move(row), true);
  }
  touched_.clear();
  if (published_default_ && !error) error = publish(id, kDefaultStackLabel, default_row_, false);
  for (auto& [label, row] : other_rows_) {
    if (!error) error = publish(id, label, std::move(row), false);
  }
  default_row_.clear();
  all_row_.clear();
  other_rows_.clear();
  if (has_classes()) {
    if (!error) {
      DwaRowMap map;
      for (auto& [label, target, w] : staging_) map.insert_or_assign(label, WeightedTarget{target, std::move(w)});
      if (const auto d = map.find(kDefaultStackLabel); d != map.end()) {
        const WeightedTarget def = d->second;
        for (auto e = map.begin(); e != map.end();) {
          if (e->first != kDefaultStackLabel && e->second.target == def.target && e->second.weight == def.weight) {
            e = map.erase(e);
          } else {
            ++e;
          }
        }
      }
      ++staged_rows_;
      staged_edges_ += staging_.size();
      max_staged_edges_ = std::max<uint64_t>(max_staged_edges_, staging_.size());
      out_.states_mut()[id].transitions = DwaTransitionMap::owned(std::move(map));
    }
    staging_.clear();
    class_rows_.clear();
  }
  if (detail_on_) {
    detail_.intersection_scan_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    detail_.label_processing_ms += elapsed_ms(t1);
  }
  return error;
}

std::expected<DWA, std::string> FallbackDeterminizer::run() {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const bool profile = compile_profile_enabled();
  detail_on_ = ParserDwaDeterminizeDetail::enabled();
  const size_t n = in_.num_states();
  fixed_ids_ = !has_classes() && normalize_ && n >= util::switches::fallback_fixed_singleton_min_states() &&
               !util::switches::disable_fallback_fixed_singleton_ids();
  if (fixed_ids_) {
    out_ = DWA(std::vector<DWAState>(n), in_.start_state());
    published_.assign(n, 0);
    waves_ = !detail_on_ && weighted_automata::pool_is_parallel() &&
             !util::switches::disable_fallback_parallel_singleton_rows();
  }
  if (has_classes() && classes_->class_count() >= 1 && classes_->class_count() <= 64) {
    class_masks_.assign(label_count_, 0);
    for (size_t k = 0; k < classes_->class_count(); ++k) {
      const Label cls = static_cast<Label>(PopLabelClasses::kFirstClassLabel - static_cast<int64_t>(k));
      const auto [lo, hi] = classes_->class_scope(cls);
      for (uint32_t s = lo; s < hi && s < label_count_; ++s) {
        if (classes_->class_contains(cls, s)) class_masks_[s] |= uint64_t{1} << k;
      }
    }
  }
  const uint32_t start_id = out_.start_state();
  Subset start_subset{{in_.start_state(), Weight::all()}};
  keep_alive_.push_back(start_subset[0].weight);
  subset_map_.emplace(key_of(start_subset), start_id);
  if (normalize_) {
    if (fixed_ids_) {
      if (in_.start_state() < n) published_[in_.start_state()] = 1;
    } else {
      singleton_map_.emplace(in_.start_state(), start_id);
    }
  } else {
    pair_map_.emplace(std::make_pair(in_.start_state(), start_subset[0].weight.identity()), start_id);
  }
  work_.push_back({start_id, std::move(start_subset)});
  staging_on_ = has_classes();

  uint64_t min_frontier = util::switches::fallback_parallel_min_frontier();
  if (min_frontier < 2) min_frontier = 16;
  const uint64_t wave_size = util::switches::fallback_parallel_wave();
  while (!work_.empty() || !pending_.empty() || !prepared_.empty()) {
    if (waves_ && pending_.empty() && prepared_.empty() && work_.size() >= min_frontier) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(wave_size, work_.size()));
      std::vector<uint32_t> batch;
      for (size_t k = 0; k < take; ++k) {
        Item item = std::move(work_.front());
        work_.pop_front();
        const bool qualifies = item.members.size() == 1 && item.members[0].weight.is_full() &&
                               item.members[0].state == item.id && item.id < n &&
                               !in_.states()[item.id].transitions.find(kDefaultStackLabel);
        if (qualifies) {
          batch.push_back(item.id);
        } else {
          pending_.push_back(std::move(item));
        }
      }
      if (!batch.empty()) {
        ++waves_run_;
        wave_rows_ += batch.size();
        std::vector<PreparedRow> rows(batch.size());
        tbb::parallel_for(size_t{0}, batch.size(), [&](size_t k) { rows[k] = prepare(batch[k]); });
        for (PreparedRow& r : rows) prepared_.push_back(std::move(r));
      }
    }
    if (!prepared_.empty()) {
      PreparedRow row = std::move(prepared_.front());
      prepared_.pop_front();
      install(std::move(row));
      continue;
    }
    Item item;
    if (!pending_.empty()) {
      item = std::move(pending_.front());
      pending_.pop_front();
    } else if (!work_.empty()) {
      item = std::move(work_.front());
      work_.pop_front();
    } else {
      invariant::fail_internal_invariant("fallback determinizer work queues unexpectedly empty");
    }
    if (auto error = expand(std::move(item))) return std::unexpected(std::move(*error));
  }

  if (has_classes() && profile) {
    std::fprintf(stderr, "[pop_class_row_derivative_groups] hits=0 misses=%llu symbols=%llu\n",
                 static_cast<unsigned long long>(derivative_misses_),
                 static_cast<unsigned long long>(derivative_misses_));
    std::fprintf(stderr,
                 "[pop_class_row_publication] bulk=true staged_rows=%llu staged_edges=%llu max_staged_edges=%llu "
                 "max_staged_capacity_bytes=%llu\n",
                 static_cast<unsigned long long>(staged_rows_), static_cast<unsigned long long>(staged_edges_),
                 static_cast<unsigned long long>(max_staged_edges_),
                 static_cast<unsigned long long>(max_staged_capacity_));
  }
  if (detail_on_) {
    detail_.emit("fallback");
  } else if (profile) {
    std::fprintf(stderr,
                 "[zorvane/profile][fallback_fast] input_states=%zu output_states=%zu parallel_waves=%llu "
                 "parallel_rows=%llu total_ms=%.3f\n",
                 n, out_.num_states(), static_cast<unsigned long long>(waves_run_),
                 static_cast<unsigned long long>(wave_rows_), elapsed_ms(start));
  }
  return std::move(out_);
}

}  // namespace

std::expected<DWA, std::string> determinize_parser_dwa_with_fallbacks_and_classes_publication(
    const DWA& dwa, std::span<const PossibleOutgoingIds> possible, uint32_t label_count,
    bool normalize_singleton_rows, const PopLabelClasses* classes, size_t max_edges) {
  FallbackDeterminizer det(dwa, possible, label_count, normalize_singleton_rows, classes, max_edges);
  return det.run();
}

std::expected<DWA, std::string> determinize_parser_dwa_with_pop_classes(const DWA& dwa,
                                                                        const PopLabelClasses& classes,
                                                                        size_t max_edges) {
  return determinize_parser_dwa_with_fallbacks_and_classes_publication(dwa, {}, classes.symbol_count(), true,
                                                                       &classes, max_edges);
}

}  // namespace zorvane::parser_dwa
