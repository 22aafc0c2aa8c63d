// DenseMaskAcc operations and the leveled GSS instance over it.
#include "zorvane/runtime/static_mask/dense_mask_acc.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "zorvane/glr/gss/leveled_gss_query_inl.hpp"
#include "zorvane/invariant/check.hpp"

namespace zorvane::runtime::static_mask {

namespace {

bool all_zero(std::span<const uint64_t> w) {
  return std::all_of(w.begin(), w.end(), [](uint64_t x) { return x == 0; });
}

bool words_equal(const SharedWords& a, const SharedWords& b) {
  return a == b || *a == *b;
}

SharedWords or_words(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  std::vector<uint64_t> out(std::max(a.size(), b.size()), 0);
  for (size_t i = 0; i < a.size(); ++i) out[i] |= a[i];
  for (size_t i = 0; i < b.size(); ++i) out[i] |= b[i];
  return std::make_shared<const std::vector<uint64_t>>(std::move(out));
}

// Inserts before the first greater TSID.
void insert_sorted(DenseMaskAcc::Entries& entries, DenseAccEntry e) {
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const DenseAccEntry& x) { return x.tsid > e.tsid; });
  entries.insert(it, std::move(e));
}

const std::vector<uint64_t>* dense_row(const StaticTokenSetRef& set, const DenseMap* dense) {
  if (dense == nullptr || dense->empty()) return nullptr;
  auto it = dense->find(set.key());
  return it == dense->end() ? nullptr : it->second.get();
}

// words AND set over the length of `words`, from the dense row or the ranges.
std::vector<uint64_t> and_with_set(std::span<const uint64_t> words, const StaticTokenSetRef& set,
                                   const DenseMap* dense) {
  std::vector<uint64_t> out(words.size(), 0);
  if (const std::vector<uint64_t>* row = dense_row(set, dense)) {
    size_t n = std::min(words.size(), row->size());
    for (size_t i = 0; i < n; ++i) out[i] = words[i] & (*row)[i];
    return out;
  }
  for_each_runtime_token_range_word(set, words.size(),
                                    [&](size_t w, uint64_t m) { out[w] |= words[w] & m; });
  return out;
}

}  // namespace

std::optional<DenseMaskAcc> DenseMaskAcc::from_dense(uint32_t tsid, std::vector<uint64_t> words) {
  if (all_zero(words)) return std::nullopt;
  DenseMaskAcc acc;
  acc.entries_.push_back({tsid, std::make_shared<const std::vector<uint64_t>>(std::move(words))});
  return acc;
}

std::optional<DenseMaskAcc> DenseMaskAcc::from_dense_arc_for_tsids(std::span<const uint32_t> tsids,
                                                                  const SharedWords& words) {
  if (tsids.empty() || !words || all_zero(*words)) return std::nullopt;
  DenseMaskAcc acc;
  for (uint32_t t : tsids) acc.entries_.push_back({t, words});
  return acc;
}

DenseMaskAcc DenseMaskAcc::from_entries(Entries entries) {
  DenseMaskAcc acc;
  acc.entries_ = std::move(entries);
  return acc;
}

DenseMaskAcc DenseMaskAcc::merge(const DenseMaskAcc& a, const DenseMaskAcc& b) {
  if (a.entries_.empty()) return b;
  if (b.entries_.empty()) return a;
  if (a.entries_.size() == 1 && b.entries_.size() == 1) {
    const DenseAccEntry& x = a.entries_[0];
    const DenseAccEntry& y = b.entries_[0];
    if (x.tsid == y.tsid) {
      if (words_equal(x.words, y.words)) return a;
      DenseMaskAcc out;
      out.entries_.push_back({x.tsid, or_words(*x.words, *y.words)});
      return out;
    }
    DenseMaskAcc out;
    out.entries_.push_back(x.tsid < y.tsid ? x : y);
    out.entries_.push_back(x.tsid < y.tsid ? y : x);
    return out;
  }
  DenseMaskAcc out = a;
  for (const DenseAccEntry& e : b.entries_) {
    auto it = std::find_if(out.entries_.begin(), out.entries_.end(),
                           [&](const DenseAccEntry& x) { return x.tsid == e.tsid; });
    if (it != out.entries_.end()) {
      it->words = or_words(*it->words, *e.words);
    } else {
      insert_sorted(out.entries_, e);
    }
  }
  return out;
}

void DenseMaskAcc::merge_in_place(const DenseMaskAcc& other) {
  if (other.entries_.empty()) return;
  if (entries_.empty()) {
    entries_ = other.entries_;
    return;
  }
  for (const DenseAccEntry& e : other.entries_) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const DenseAccEntry& x) { return x.tsid == e.tsid; });
    if (it == entries_.end()) {
      insert_sorted(entries_, e);
      continue;
    }
    if (it->words == e.words) continue;
    if (it->words->size() == e.words->size()) {
      // Copy only when someone else holds the array.
      std::shared_ptr<std::vector<uint64_t>> own;
      if (it->words.use_count() == 1) {
        own = std::const_pointer_cast<std::vector<uint64_t>>(it->words);
      } else {
        own = std::make_shared<std::vector<uint64_t>>(*it->words);
      }
      for (size_t i = 0; i < own->size(); ++i) (*own)[i] |= (*e.words)[i];
      it->words = std::move(own);
    } else {
      it->words = or_words(*it->words, *e.words);
    }
  }
}

bool DenseMaskAcc::subsumes(const DenseMaskAcc& other) const {
  for (const DenseAccEntry& e : other.entries_) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const DenseAccEntry& x) { return x.tsid == e.tsid; });
    if (it == entries_.end()) {
      if (!all_zero(*e.words)) return false;
      continue;
    }
    if (it->words == e.words) continue;
    const std::vector<uint64_t>& mine = *it->words;
    const std::vector<uint64_t>& theirs = *e.words;
    for (size_t i = 0; i < theirs.size(); ++i) {
      uint64_t m = i < mine.size() ? mine[i] : 0;
      if ((theirs[i] & ~m) != 0) return false;
    }
  }
  return true;
}

void DenseMaskAcc::or_into_merged(std::span<uint64_t> out) const {
  for (const DenseAccEntry& e : entries_) {
    size_t n = std::min(out.size(), e.words->size());
    for (size_t i = 0; i < n; ++i) out[i] |= (*e.words)[i];
  }
}

std::optional<DenseMaskAcc> DenseMaskAcc::intersect_with_weight_reuse(const StaticWeightRef& w,
                                                                      const DenseMap* dense) const {
  if (entries_.empty()) return std::nullopt;
  if (w.is_full()) return *this;
  DenseMaskAcc out;
  for (const DenseAccEntry& e : entries_) {
    std::optional<StaticTokenSetRef> set = w.token_set_for_tsid(e.tsid);
    if (!set) continue;
    std::vector<uint64_t> r = and_with_set(*e.words, *set, dense);
    if (all_zero(r)) continue;
    if (r == *e.words) {
      out.entries_.push_back(e);  // unchanged: share the array
    } else {
      out.entries_.push_back({e.tsid, std::make_shared<const std::vector<uint64_t>>(std::move(r))});
    }
  }
  if (out.entries_.empty()) return std::nullopt;
  return out;
}

std::optional<DenseMaskAcc> DenseMaskAcc::intersect_with_weight_small_cached(
    const StaticWeightRef& w, const DenseMap* dense, SmallIntersectionCache& cache) const {
  if (entries_.empty()) return std::nullopt;
  if (w.is_full()) return *this;
  DenseMaskAcc out;
  for (const DenseAccEntry& e : entries_) {
    std::optional<StaticTokenSetRef> set = w.token_set_for_tsid(e.tsid);
    if (!set) continue;
    TokenSetIdentity key = set->key();
    const SmallIntersectionCache::Entry* hit = nullptr;
    for (const SmallIntersectionCache::Entry& c : cache.entries) {
      if (c.source == e.words && c.key == key) {
        hit = &c;
        break;
      }
    }
    SharedWords r;
    if (hit != nullptr) {
      r = hit->result;
    } else {
      r = intersect_dense_with_runtime_token_set(*e.words, *set, dense);
      if (cache.entries.size() < SmallIntersectionCache::kCapacity) {
        cache.entries.push_back({e.words, key, r});
      }
    }
    if (r) out.entries_.push_back({e.tsid, std::move(r)});
  }
  if (out.entries_.empty()) return std::nullopt;
  return out;
}

bool DenseMaskAcc::same_as(const DenseMaskAcc& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].tsid != other.entries_[i].tsid) return false;
    if (!words_equal(entries_[i].words, other.entries_[i].words)) return false;
  }
  return true;
}

bool DenseMaskAcc::operator==(const DenseMaskAcc& other) const { return same_as(other); }

size_t DenseMaskAcc::hash() const {
  uint64_t h = 0xCBF29CE484222325ull;
  auto mix = [&](uint64_t x) { h = (h ^ x) * 0x100000001B3ull; };
  for (const DenseAccEntry& e : entries_) {
    mix(e.tsid);
    for (uint64_t w : *e.words) mix(w);
  }
  return static_cast<size_t>(h);
}

std::string DenseMaskAcc::debug_string() const {
  std::string out = "DenseMaskAcc {";
  for (const DenseAccEntry& e : entries_) out += fmt::format(" {}: {:x}", e.tsid, fmt::join(*e.words, ","));
  return out + " }";
}

void for_each_runtime_token_range_word(const StaticTokenSetRef& set, size_t limit,
                                       const std::function<void(size_t, uint64_t)>& action) {
  uint64_t bits = limit > (UINT64_MAX / 64) ? UINT64_MAX : static_cast<uint64_t>(limit) * 64;
  set.for_each_range([&](uint32_t s, uint32_t e) {
    if (s >= bits) return;
    uint64_t end = std::min<uint64_t>(e, bits - 1);
    size_t first = s / 64;
    size_t last = static_cast<size_t>(end / 64);
    for (size_t w = first; w <= last; ++w) {
      uint64_t m = ~uint64_t{0};
      if (w == first) m &= ~uint64_t{0} << (s % 64);
      if (w == last) {
        unsigned hi = static_cast<unsigned>(end % 64);
        if (hi < 63) m &= (uint64_t{1} << (hi + 1)) - 1;
      }
      action(w, m);
    }
  });
}

SharedWords intersect_dense_with_runtime_token_set(std::span<const uint64_t> src,
                                                   const StaticTokenSetRef& set, const DenseMap* dense) {
  if (src.empty()) return nullptr;
  std::vector<uint64_t> r = and_with_set(src, set, dense);
  if (all_zero(r)) return nullptr;
  return std::make_shared<const std::vector<uint64_t>>(std::move(r));
}

void or_dense_and_runtime_token_set_into(std::span<const uint64_t> src, const StaticTokenSetRef& set,
                                         const DenseMap* dense, std::span<uint64_t> dst) {
  size_t k = std::min(src.size(), dst.size());
  if (const std::vector<uint64_t>* row = dense_row(set, dense)) {
    size_t n = std::min(k, row->size());
    for (size_t i = 0; i < n; ++i) dst[i] |= src[i] & (*row)[i];
    return;
  }
  for_each_runtime_token_range_word(set, k, [&](size_t w, uint64_t m) { dst[w] |= src[w] & m; });
}

}  // namespace zorvane::runtime::static_mask

namespace zorvane::glr {

using runtime::static_mask::DenseMaskAcc;

template class LeveledGSS<DenseMaskAcc>;
template UpperPtr<DenseMaskAcc> new_branch<DenseMaskAcc>(UpperChildren<DenseMaskAcc>,
                                                         std::optional<DenseMaskAcc>);
template UpperPtr<DenseMaskAcc> new_interface<DenseMaskAcc>(LowerPtr, DenseMaskAcc);
template UpperPtr<DenseMaskAcc> try_promote<DenseMaskAcc>(const UpperPtr<DenseMaskAcc>&);
template UpperPtr<DenseMaskAcc> merge_upper<DenseMaskAcc>(const UpperPtr<DenseMaskAcc>&,
                                                          const UpperPtr<DenseMaskAcc>&);
template bool upper_eq<DenseMaskAcc>(const UpperPtr<DenseMaskAcc>&, const UpperPtr<DenseMaskAcc>&);
template std::vector<uint32_t> upper_children_keys<DenseMaskAcc>(const Upper<DenseMaskAcc>&);
template std::optional<uint32_t> upper_single_child_key<DenseMaskAcc>(const Upper<DenseMaskAcc>&);
template std::optional<uint32_t> upper_single_child_key_without_empty<DenseMaskAcc>(
    const Upper<DenseMaskAcc>&);
template LeveledGSS<DenseMaskAcc> LeveledGSS<TerminalsDisallowed>::apply_and_prune<DenseMaskAcc>(
    const std::function<std::optional<DenseMaskAcc>(const TerminalsDisallowed&)>&) const;

}  // namespace zorvane::glr
