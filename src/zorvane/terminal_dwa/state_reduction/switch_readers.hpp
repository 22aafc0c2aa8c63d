// Readers of the state-reduction switches that take text: branch and label
// filters, and the on/off words of the lenient reader whose off words are
// the empty value, "0" and "false". Pure functions of the given text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvane::terminal_dwa {

// Trimmed, any letter case: the empty value, "0" and "false" are off,
// anything else on ("no" and "off" too).
bool lenient_word_on(std::string_view value);

// Branch filter: absent selects every branch; set, split at ",", pieces
// trimmed, empty pieces skipped; selected when a piece occurs inside the
// name (case-sensitive). A value without a non-empty piece selects nothing.
bool branch_filter_selects(const std::optional<std::string>& filter, std::string_view branch_name);

// Label filter: absent selects every label; set, split at ",", pieces
// trimmed; selected when a non-empty piece equals the label exactly.
bool label_filter_selects(const std::optional<std::string>& filter, std::string_view label);

// Whether compile profile lines are printed (ZORVANE_PROFILE_COMPILE or
// ZORVANE_PROFILE_COMPILE_SUMMARY present).
bool compile_profile_enabled();

}  // namespace zorvane::terminal_dwa
