#include "zorvane/parser_dwa/post/defaults.hpp"

namespace zorvane::parser_dwa {
}  // namespace zorvane::parser_dwa
