#include "zorvane/util/profile.hpp"

namespace zorvane::util {

ProfileLine::ProfileLine(std::string_view topic, std::string_view tag)
    : text_(fmt::format("[zorvane/{}][{}]", tag, topic)) {}

ProfileLine& ProfileLine::ms(std::string_view key, double millis) {
  text_ += fmt::format(" {}={:.3f}", key, millis);
  return *this;
}

void ProfileLine::emit(std::FILE* out) const {
  std::string line = text_;
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace zorvane::util
