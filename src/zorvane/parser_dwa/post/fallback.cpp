#include "zorvane/parser_dwa/post/fallback.hpp"

namespace zorvane::parser_dwa {
}  // namespace zorvane::parser_dwa
