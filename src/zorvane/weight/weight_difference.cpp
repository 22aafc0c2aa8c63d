// Difference, disjointness, subset and complement of weights.
#include <algorithm>

#include "zorvane/weight/op_memo.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::weight {

Weight Weight::difference(const Weight& a, const Weight& b) {
  if (a.is_empty()) return Weight::empty();
  if (b.is_full()) return Weight::empty();
  if (b.is_empty()) return a;
  if (a.same(b)) return Weight::empty();
  // The full weight is the symbolic "every token on every TSID"; it holds no
  // enumeration that a finite weight could be cut out of, so full − b stays
  // full. Callers treat a full operand as "unconstrained" and rely on it
  // staying so after subtraction; only subtracting the full weight itself
  // (above) empties it.
  if (a.is_full()) return Weight::all();
  if (auto hit = lookup_memoized_weight_op(OpKind::kDifference, a, b)) return *std::move(hit);
  Weight out = difference_uncached(a, b);
  store_memoized_weight_op(OpKind::kDifference, a, b, out);
  return out;
}

Weight Weight::difference_uncached(const Weight& a, const Weight& b) {
  auto br = b.runs();
  size_t j = 0;
  bool unchanged = true;
  CompactRangeBuilder builder;
  for (const Run& r : a.runs()) {
    const SharedTokenSet& A = r.tokens;
    uint32_t c = r.first;
    while (true) {
      while (j < br.size() && br[j].last < c) ++j;
      if (j >= br.size() || br[j].first > r.last) {
        builder.push(c, r.last, A);
        break;
      }
      const Run& y = br[j];
      if (c < y.first) {
        builder.push(c, y.first - 1, A);
        c = y.first;
      }
      const uint32_t piece_last = std::min(r.last, y.last);
      const SharedTokenSet& B = y.tokens;
      if (A.same(B) || *A == *B || (A->len() <= B->len() && A->is_subset_of(*B))) {
        unchanged = false;
      } else if (!A->intersects(*B)) {
        builder.push(c, piece_last, A);
      } else {
        SharedTokenSet d = shared_rangeset(RangeSet::set_difference(*A, *B));
        if (d->is_empty()) {
          unchanged = false;
        } else {
          if (!same_shared_token_set(d, A)) unchanged = false;
          builder.push(c, piece_last, std::move(d));
        }
      }
      if (y.last <= r.last) ++j;
      if (y.last < r.last) {
        c = piece_last + 1;
        continue;
      }
      break;
    }
  }
  if (unchanged) return a;
  return std::move(builder).finish();
}

bool Weight::is_disjoint(const Weight& a, const Weight& b) {
  if (a.is_empty() || b.is_empty()) return true;
  if (a.same(b) || a.is_full() || b.is_full()) return false;
  auto ar = a.runs();
  auto br = b.runs();
  size_t i = 0, j = 0;
  while (i < ar.size() && j < br.size()) {
    if (std::max(ar[i].first, br[j].first) <= std::min(ar[i].last, br[j].last) &&
        ar[i].tokens->intersects(*br[j].tokens))
      return false;
    if (ar[i].last <= br[j].last)
      ++i;
    else
      ++j;
  }
  return true;
}

bool Weight::is_subset(const Weight& a, const Weight& b) {
  if (a.is_empty()) return true;
  if (b.is_full()) return true;
  if (b.is_empty()) return false;
  if (a.is_full()) return false;
  auto ar = a.runs();
  auto br = b.runs();
  size_t i = 0, j = 0;
  uint64_t c = ar[0].first;
  while (true) {
    if (c > ar[i].last) {
      if (++i >= ar.size()) return true;
      c = ar[i].first;
    }
    if (j >= br.size()) return false;
    const Run& y = br[j];
    if (y.last < c) {
      ++j;
      continue;
    }
    if (c < y.first) return false;
    const SharedTokenSet& A = ar[i].tokens;
    if (y.tokens->len() < A->len() || !A->is_subset_of(*y.tokens)) return false;
    if (y.last < ar[i].last) {
      c = uint64_t{y.last} + 1;
      ++j;
    } else {
      if (y.last == ar[i].last) ++j;
      if (++i >= ar.size()) return true;
      c = ar[i].first;
    }
  }
}

Weight Weight::complement(const Weight& w) {
  // Only the two extremes have a representable complement: full ↔ empty.
  // Determinisation asks for it to detect "nothing left uncovered"; for any
  // partial weight the answer is the empty weight by convention, meaning
  // "no complement contribution", not the set complement, which would need
  // to enumerate every TSID and token.
  if (w.is_full()) return Weight::empty();
  if (w.is_empty()) return Weight::all();
  return Weight::empty();
}

}  // namespace zorvane::weight
