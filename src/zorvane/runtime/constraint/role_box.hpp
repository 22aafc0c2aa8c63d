// An owned, always-present value held out of line, copied by value. The
// constraint record keeps its heavy role groups (dynamic mask, static road)
// in boxes so that the record's header needs only their declarations; the
// record's special members are defined where the groups are complete.
//
// A moved-from box holds a default value rather than nothing, so a
// moved-from record can still be read and assigned.
#pragma once

#include <memory>

namespace zorvane::runtime {

template <class T>
class RoleBox {
 public:
  RoleBox() : value_(std::make_unique<T>()) {}
  RoleBox(const RoleBox& other) : value_(std::make_unique<T>(*other.value_)) {}
  RoleBox(RoleBox&& other) : value_(std::make_unique<T>(std::move(*other.value_))) {}
  RoleBox& operator=(const RoleBox& other) {
    if (this != &other) *value_ = *other.value_;
    return *this;
  }
  RoleBox& operator=(RoleBox&& other) {
    if (this != &other) *value_ = std::move(*other.value_);
    return *this;
  }
  ~RoleBox() = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace zorvane::runtime
