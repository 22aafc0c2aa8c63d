#include <utility>

#include "zorvane/terminal_dwa/families/partition_build.hpp"
#include "zorvane/terminal_dwa/l2p/driver/l2p_branch.hpp"

namespace zorvane::terminal_dwa::families {

L2pBranchBuilder default_l2p_builder() {
  return [](const L2pBranchRequest& rq) -> std::optional<LocalIdMapTerminalDwa> {
    std::vector<uint8_t> active(rq.active_terminals->size());
    for (size_t t = 0; t < active.size(); ++t) active[t] = (*rq.active_terminals)[t] ? 1 : 0;
    l2p::L2pBranchInputs in;
    in.label = rq.label;
    in.tokenizer = rq.tokenizer;
    in.vocab = rq.vocab;
    in.coloring = rq.coloring;
    in.builder_option = rq.builder_option;
    in.ignore_terminal = rq.ignore_terminal;
    in.grammar = rq.grammar;
    if (rq.always_allowed_follows != nullptr) in.always_allowed_follows = *rq.always_allowed_follows;
    in.active_terminals = active;
    in.follows_source = rq.follows_source;
    in.disallowed_follows = rq.disallowed_follows.get();
    in.normalized_follows = rq.normalized_follows.get();
    in.flat_transition_table = rq.flat_transition_table;
    in.token_trie = rq.trie;
    in.state_map = rq.state_map;
    in.id_map_only = rq.vocab_map_only;
    return l2p::build_l2p_id_map_and_terminal_dwa_mode(in);
  };
}

}  // namespace zorvane::terminal_dwa::families
