#include "zorvane/glr/gss/stack_vec.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/env.hpp"

namespace zorvane::glr {

StackVecVariant variant_from_env_value(const char* value) {
  if (value == nullptr) return StackVecVariant::kPlain;
  std::string_view v(value);
  if (v == "arc_array" || v == "arc") return StackVecVariant::kArcArray;
  return StackVecVariant::kPlain;
}

StackVecVariant selected_variant() {
  static const StackVecVariant variant = [] {
    auto value = util::env_get("STACKVEC");
    return variant_from_env_value(value ? value->c_str() : nullptr);
  }();
  return variant;
}

DynStackVec DynStackVec::unit(uint32_t state, StackVecVariant variant) {
  DynStackVec v(variant);
  if (variant == StackVecVariant::kPlain) {
    v.plain_.reserve(1);
    v.plain_.push_back(state);
  } else {
    v.arc_->reserve(1);
    v.arc_->push_back(state);
    v.len_ = 1;
  }
  return v;
}

DynStackVec DynStackVec::from_vec(std::vector<uint32_t> states, StackVecVariant variant) {
  DynStackVec v(variant);
  if (variant == StackVecVariant::kPlain) {
    v.plain_ = std::move(states);
  } else {
    v.len_ = states.size();
    *v.arc_ = std::move(states);
  }
  return v;
}

size_t DynStackVec::capacity() const {
  return variant_ == StackVecVariant::kPlain ? plain_.capacity() : arc_->capacity();
}

void DynStackVec::pop() {
  ZORVANE_ASSERT(size() > 0, "DynStackVec: pop on an empty stack");
  if (variant_ == StackVecVariant::kPlain) {
    plain_.pop_back();
  } else {
    --len_;
  }
}

bool DynStackVec::exclusively_held() const {
  return variant_ == StackVecVariant::kPlain || arc_.use_count() == 1;
}

bool DynStackVec::try_push(uint32_t state) {
  if (variant_ == StackVecVariant::kPlain) {
    plain_.push_back(state);
    return true;
  }
  if (arc_.use_count() != 1) return false;
  ZORVANE_ASSERT(len_ <= arc_->size(), "DynStackVec: view longer than its array");
  arc_->resize(len_);
  arc_->push_back(state);
  len_ = arc_->size();
  return true;
}

bool DynStackVec::try_harder_push(uint32_t state) {
  if (try_push(state)) return true;
  auto fresh = std::make_shared<std::vector<uint32_t>>();
  fresh->reserve(len_);
  fresh->assign(arc_->begin(), arc_->begin() + static_cast<ptrdiff_t>(len_));
  fresh->push_back(state);
  arc_ = std::move(fresh);
  len_ = arc_->size();
  return true;
}

DynStackVec DynStackVec::take(size_t k) const {
  size_t n = std::min(k, size());
  DynStackVec out(variant_);
  if (variant_ == StackVecVariant::kPlain) {
    out.plain_.reserve(n);
    out.plain_.assign(plain_.begin(), plain_.begin() + static_cast<ptrdiff_t>(n));
  } else {
    out.arc_ = arc_;
    out.len_ = n;
  }
  return out;
}

DynStackVec DynStackVec::try_append(const DynStackVec& other) const {
  ZORVANE_ASSERT(variant_ == other.variant_, "DynStackVec: variant mismatch in try_append");
  DynStackVec out(variant_);
  if (variant_ == StackVecVariant::kArcArray) {
    if (other.len_ == 0) {
      out.arc_ = arc_;
      out.len_ = len_;
      return out;
    }
    if (len_ == 0) {
      out.arc_ = other.arc_;
      out.len_ = other.len_;
      return out;
    }
  }
  std::vector<uint32_t> joined;
  joined.reserve(size() + other.size());
  joined.insert(joined.end(), begin(), end());
  joined.insert(joined.end(), other.begin(), other.end());
  return from_vec(std::move(joined), variant_);
}

bool DynStackVec::try_reserve(size_t capacity) {
  if (variant_ == StackVecVariant::kPlain) {
    if (plain_.capacity() < capacity) plain_.reserve(capacity);
    return true;
  }
  if (arc_.use_count() != 1) return false;
  arc_->resize(len_);
  if (arc_->capacity() < capacity) arc_->reserve(capacity);
  return true;
}

void DynStackVec::truncate(size_t n) {
  if (n >= size()) return;
  if (variant_ == StackVecVariant::kPlain) {
    plain_.resize(n);
  } else {
    len_ = n;
  }
}

bool DynStackVec::operator==(const DynStackVec& other) const {
  if (variant_ != other.variant_) return false;
  if (size() != other.size()) return false;
  if (variant_ == StackVecVariant::kArcArray && arc_ == other.arc_) return true;
  // From the top down: runs that differ usually differ near their tops.
  return std::equal(std::make_reverse_iterator(end()), std::make_reverse_iterator(begin()),
                    std::make_reverse_iterator(other.end()));
}

}  // namespace zorvane::glr
