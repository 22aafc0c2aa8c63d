#include "zorvane/util/profile.hpp"

namespace zorvane::util {

void ProfileLine::emit(std::FILE* out) const {
  std::string line = text_;
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace zorvane::util
