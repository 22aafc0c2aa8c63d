#include "zorvane/error/error.hpp"

#include <fmt/format.h>

namespace zorvane::error {

const char* kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::GrammarParse: return "GrammarParse";
    case ErrorKind::Compilation: return "Compilation";
    case ErrorKind::InternalInvariant: return "InternalInvariant";
    case ErrorKind::Serialization: return "Serialization";
    case ErrorKind::State: return "State";
  }
  return "?";
}

std::string Error::display() const {
  switch (kind_) {
    case ErrorKind::GrammarParse: return "Grammar parse error: " + message_;
    case ErrorKind::Compilation: return "Compilation error: " + message_;
    case ErrorKind::InternalInvariant: return "Internal compiler invariant violated: " + message_;
    case ErrorKind::Serialization: return "Serialization error: " + message_;
    case ErrorKind::State: return "Constraint state error: " + message_;
  }
  return message_;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string Error::debug() const {
  return fmt::format("{}({})", kind_name(kind_), debug_quote(message_));
}

}  // namespace zorvane::error
