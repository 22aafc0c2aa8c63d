// The native characterisation search: per start state, the configurations
// reachable by reductions that stay inside the known states; every shift,
// accept or reduction beyond them becomes a record. Continuations start from
// every goto into a start state. Large start lists run their continuations
// in chunks on the task arena; the final sort makes the result independent
// of the chunking.
#include <algorithm>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <oneapi/tbb/parallel_for.h>

#include "zorvane/parser_dwa/templates/characterize/relation_search.hpp"
#include "zorvane/parser_dwa/templates/native/native_table_index.hpp"
#include "zorvane/parser_dwa/templates/native/program/program_compiler.hpp"

namespace zorvane::parser_dwa::templates::native {

namespace {

using characterize::MatcherList;
using characterize::StackMatcher;
using characterize::detail::Config;
using characterize::detail::VisitedSet;
using characterize::detail::Worklist;

constexpr const char* kRevealedAny = "internal error: entered unreachable code: a revealed guard is finite";

// The records of a search (ordered sets: the result is sorted and free of
// duplicates whatever order the seeds and chunks ran in), and whether a
// seed's search ran past its budget.
struct Output {
  characterize::CharacterizationOutput records;
  bool over_budget = false;

  void extend(Output&& o) {
    records.merge(std::move(o.records));
    over_budget = over_budget || o.over_budget;
  }
};

using Sink = characterize::OutputSink;

const std::vector<glr::StackShiftGuard> kNoGuards;

class Search {
 public:
  Search(const NativeTableIndex& index, const Mode& mode, const Context& context)
      : index_(index), table_(index.table()), mode_(mode), context_(context) {}

  static constexpr uint8_t kPlain = 0, kReplaced = 1, kDead = 2, kPending = 255;
  static constexpr size_t kUnitCacheCap = 16384;
  struct UnitResolution {
    uint32_t target = 0;
    uint8_t outcome = kPending;
  };
  struct SplitShortcut {
    std::unordered_map<uint32_t, std::vector<uint32_t>> unit_by_nt;  // positions of (nt, 1)
    std::vector<uint32_t> other;                                      // positions of the rest
  };

  static bool is_unit_reduce(const glr::Action* a) {
    return a && a->is<glr::action::Reduce>() && a->as<glr::action::Reduce>().pop == 1;
  }

  // Follows unit reductions from the configuration [u, d]; on return `d` is
  // where the chain stopped. Outcome plain (follow d's action from [u, d]),
  // replaced (from [d]) or dead (nothing can come of it).
  uint8_t resolve_unit_chain(uint32_t u, uint32_t& d, std::unordered_map<uint64_t, UnitResolution>& cache) const {
    auto key = [u](uint32_t s) { return (uint64_t{u} << 32) | s; };
    std::vector<uint32_t> remembered;
    uint8_t outcome = kPlain;
    while (true) {
      if (auto it = cache.find(key(d)); it != cache.end()) {
        outcome = it->second.outcome == kPending ? kDead : it->second.outcome;
        if (outcome != kDead) d = it->second.target;
        break;
      }
      if (cache.size() >= kUnitCacheCap) {
        outcome = kPlain;
        break;
      }
      cache[key(d)] = UnitResolution{};
      remembered.push_back(d);
      const glr::Action* ad = context_.action(d);
      if (!is_unit_reduce(ad)) {
        outcome = kPlain;
        break;
      }
      const glr::ShiftTarget* g = u < table_.goto_rows.size()
                                      ? table_.goto_rows[u].get(ad->as<glr::action::Reduce>().nonterminal)
                                      : nullptr;
      if (g == nullptr) {
        outcome = kDead;
        break;
      }
      d = g->target;
      if (g->replace_top) {
        outcome = kReplaced;
        break;
      }
    }
    for (uint32_t s : remembered) cache[key(s)] = UnitResolution{d, outcome};
    return outcome;
  }

  // Whether a goto entry can yield no record at all (Terminal and Completion
  // modes): no action, an Accept while reading a terminal, or only
  // reductions inside the known part whose goto does not exist.
  bool cannot_produce(uint32_t u, uint32_t d, bool replaced) const {
    const glr::Action* ad = context_.action(d);
    if (ad == nullptr) return true;
    const uint32_t known = replaced ? 1 : 2;
    auto dead_reduction = [&](uint32_t nt, uint32_t n) {
      if (n >= known) return false;
      const uint32_t exposed = n == 0 ? d : u;
      return exposed >= table_.goto_rows.size() || table_.goto_rows[exposed].get(nt) == nullptr;
    };
    if (mode_.kind == Mode::Kind::Terminal && ad->is<glr::action::Accept>()) return true;
    if (const auto* r = ad->get_if<glr::action::Reduce>()) return dead_reduction(r->nonterminal, r->pop);
    if (const auto* sp = ad->get_if<glr::action::Split>()) {
      const bool consumes = mode_.kind == Mode::Kind::Terminal ? sp->shift.has_value() : sp->accept;
      if (consumes) return false;
      return std::all_of(sp->reduces.begin(), sp->reduces.end(),
                         [&](const glr::ReduceEntry& e) { return dead_reduction(e.nonterminal, e.pop); });
    }
    return false;
  }

  // The shortcut of a split with at least 16 unit reductions making up about
  // three quarters of its reductions; none otherwise.
  static std::optional<SplitShortcut> split_shortcut(const glr::action::Split& sp) {
    const size_t r = sp.reduces.size();
    const size_t c = static_cast<size_t>(
        std::count_if(sp.reduces.begin(), sp.reduces.end(), [](const glr::ReduceEntry& e) { return e.pop == 1; }));
    if (r < 1 || c <= 15 || c < r - r / 4) return std::nullopt;
    SplitShortcut out;
    for (uint32_t i = 0; i < r; ++i) {
      if (sp.reduces[i].pop == 1) {
        out.unit_by_nt[sp.reduces[i].nonterminal].push_back(i);
      } else {
        out.other.push_back(i);
      }
    }
    return out;
  }

  void process(Sink& sink, const Config& config, const glr::Action* a, bool forwarded, VisitedSet& seen,
               Worklist& queue) const {
    using namespace glr::action;
    auto emit = [&](uint32_t pop, const std::vector<uint32_t>& pushes, const std::vector<glr::StackShiftGuard>& g) {
      characterize::detail::emit(config, pop, pushes, g, sink, kRevealedAny);
    };
    auto reduce = [&](uint32_t nt, uint64_t len) {
      characterize::detail::reduce(table_, config, nt, len, sink, seen, queue);
    };
    if (mode_.kind == Mode::Kind::Completion) {
      if (a == nullptr) return;
      if (a->is<Accept>()) {
        emit(0, {}, kNoGuards);
      } else if (const auto* r = a->get_if<Reduce>()) {
        reduce(r->nonterminal, r->pop);
      } else if (const auto* sp = a->get_if<Split>()) {
        if (sp->accept) {
          emit(0, {}, kNoGuards);
        } else {
          for (const glr::ReduceEntry& e : sp->reduces) reduce(e.nonterminal, e.pop);
        }
      }
      return;
    }
    const uint64_t extra = forwarded ? 1 : 0;
    if (a != nullptr) {
      switch (a->kind()) {
        case glr::ActionKind::Shift:
          emit(a->as<Shift>().replace_top ? 1 : 0, {a->as<Shift>().target}, kNoGuards);
          break;
        case glr::ActionKind::StackShifts:
          for (const glr::StackShift& s : a->as<StackShifts>().shifts) emit(s.pop, s.pushes, kNoGuards);
          break;
        case glr::ActionKind::GuardedStackShifts:
          for (const glr::GuardedStackShift& s : a->as<GuardedStackShifts>().shifts) emit(s.pop, s.pushes, s.guards);
          break;
        case glr::ActionKind::Reduce:
          reduce(a->as<Reduce>().nonterminal, a->as<Reduce>().pop + extra);
          break;
        case glr::ActionKind::Split: {
          const auto& sp = a->as<Split>();
          if (sp.shift) emit(sp.shift->replace_top ? 1 : 0, {sp.shift->target}, kNoGuards);
          for (const glr::ReduceEntry& e : sp.reduces) reduce(e.nonterminal, e.pop + extra);
          break;
        }
        case glr::ActionKind::Accept:
          if (mode_.kind == Mode::Kind::Finish) emit(mode_.finish.return_pop, {}, kNoGuards);
          break;
        case glr::ActionKind::ReplaceShifts:
          for (uint32_t target : *a->as<ReplaceShifts>().states) emit(1, {target}, kNoGuards);
          break;
        case glr::ActionKind::Skip:
          emit(0, {}, kNoGuards);
          break;
      }
    }
    if (mode_.kind == Mode::Kind::Finish && mode_.finish.nullable_start &&
        *mode_.finish.nullable_start == config.stack.back()) {
      emit(1, {}, kNoGuards);
    }
  }

  // Drains the queue; false past the per-seed work budget.
  bool drain(Sink& sink, VisitedSet& seen, Worklist& queue) const {
    size_t work = 0;
    while (!queue.empty()) {
      Config config = std::move(queue.front());
      queue.pop_front();
      work += config.pop.size() + config.stack.size();
      if (work > characterize::kMaxCharacterizationWork) return false;
      process(sink, config, context_.action(config.stack.back()), false, seen, queue);
    }
    return true;
  }

  // The nonterminal-phase records for the gotos into `states`. Two
  // shortcuts give the same records as following every configuration:
  // chains of unit reductions between the same exposed state are resolved
  // once and cached (capped at kUnitCacheCap entries per call), and a large
  // split with mostly unit reductions applies only the unit reductions whose
  // nonterminal has a goto from the exposed state.
  Output continuations(std::span<const uint32_t> states) const {
    Output out;
    std::unordered_map<uint64_t, UnitResolution> cache;
    for (uint32_t v : states) {
      if (v >= table_.num_states) continue;
      const std::vector<IncomingGoto>& entries = index_.reverse_gotos(v);
      const glr::Action* av = context_.action(v);
      const auto* av_split = av ? av->get_if<glr::action::Split>() : nullptr;
      const bool accepting_split = av_split && av_split->accept;
      const bool terminal = mode_.kind == Mode::Kind::Terminal;
      const bool completion = mode_.kind == Mode::Kind::Completion;
      const bool unit_allowed = terminal || (completion && !accepting_split);
      std::optional<SplitShortcut> shortcut;
      if ((terminal || (completion && !accepting_split)) && entries.size() > 3 && av_split) {
        shortcut = split_shortcut(*av_split);
      }
      for (const IncomingGoto& in : entries) {
        uint32_t d = v;
        bool replaced = in.replace;
        if (unit_allowed && av && !in.replace && is_unit_reduce(av)) {
          const uint8_t outcome = resolve_unit_chain(in.source, d, cache);
          if (outcome == kDead) continue;
          replaced = outcome == kReplaced;
        }
        if ((terminal || completion) && cannot_produce(in.source, d, replaced)) continue;
        Config seed{{StackMatcher::single(in.source)},
                    replaced ? std::vector<uint32_t>{d} : std::vector<uint32_t>{in.source, d}};
        VisitedSet seen{seed};
        Worklist queue;
        Sink sink{out.records, true, in.nonterminal};
        if (d == v && !replaced && shortcut) {
          if (terminal && av_split->shift) {
            characterize::detail::emit(seed, av_split->shift->replace_top ? 1 : 0, {av_split->shift->target},
                                       kNoGuards, sink, kRevealedAny);
          }
          std::vector<uint32_t> positions = shortcut->other;
          if (in.source < table_.goto_rows.size()) {
            table_.goto_rows[in.source].for_each([&](uint32_t nt, const glr::ShiftTarget&) {
              if (auto it = shortcut->unit_by_nt.find(nt); it != shortcut->unit_by_nt.end()) {
                positions.insert(positions.end(), it->second.begin(), it->second.end());
              }
            });
          }
          std::sort(positions.begin(), positions.end());
          for (uint32_t p : positions) {
            const glr::ReduceEntry& r = av_split->reduces[p];
            characterize::detail::reduce(table_, seed, r.nonterminal, r.pop, sink, seen, queue);
          }
        } else {
          queue.push_back(seed);
        }
        if (!drain(sink, seen, queue)) {
          out.over_budget = true;
          return out;
        }
      }
    }
    return out;
  }

 private:
  const NativeTableIndex& index_;
  const glr::GLRTable& table_;
  const Mode& mode_;
  const Context& context_;
};

}  // namespace

const glr::Action* Context::action(uint32_t state) const {
  const glr::GLRTable& table = index_->table();
  auto row_action = [&](uint32_t terminal) -> const glr::Action* {
    return state < table.action.size() ? table.action[state].get(terminal) : nullptr;
  };
  switch (mode_.kind) {
    case Mode::Kind::Terminal:
      return row_action(mode_.terminal);
    case Mode::Kind::Finish:
      return row_action(glr::kEndOfInput);
    case Mode::Kind::Completion: {
      if (table.advance.size() == table.num_states) {
        if (state >= table.advance.size() || !table.advance[state].contains(table.num_terminals)) return nullptr;
      }
      const glr::Action* a = row_action(glr::kEndOfInput);
      if (a == nullptr) return nullptr;
      if (a->is<glr::action::Reduce>() || a->is<glr::action::Accept>()) return a;
      if (const auto* sp = a->get_if<glr::action::Split>()) {
        if (sp->accept || !sp->reduces.empty()) return a;
      }
      return nullptr;
    }
  }
  return nullptr;
}

std::expected<TerminalCharacterization, std::string> Context::characterize() const {
  const NativeTableIndex& index = *index_;
  const glr::GLRTable& table = index.table();
  static const std::vector<uint32_t> kNone;
  const std::vector<uint32_t>& starts =
      mode_.kind == Mode::Kind::Terminal
          ? (mode_.terminal < table.num_terminals ? index.terminal_states(mode_.terminal) : kNone)
          : index.eof_states();
  // The texts the reference engines give, so validation compares equal.
  auto budget_error = [&] {
    const std::string what = mode_.kind == Mode::Kind::Terminal
                                 ? fmt::format("terminal characterization for terminal {}", mode_.terminal)
                                 : std::string(mode_.kind == Mode::Kind::Completion ? "completion characterization"
                                                                                    : "finish characterization");
    return std::unexpected(fmt::format("{} exceeded its search budget of {} stack entries", what,
                                       characterize::kMaxCharacterizationWork));
  };
  Search search(index, mode_, *this);
  Output out;
  for (uint32_t o : starts) {
    const glr::Action* a = action(o);
    if (a == nullptr && mode_.kind != Mode::Kind::Finish) continue;
    Config seed = characterize::detail::identity_config(o);
    VisitedSet seen{seed};
    Worklist queue;
    const bool forwarded =
        mode_.kind == Mode::Kind::Terminal && table.forwarded_shifts.contains({o, mode_.terminal});
    Sink sink{out.records};
    search.process(sink, seed, a, forwarded, seen, queue);
    if (!search.drain(sink, seen, queue)) return budget_error();
  }
  if (mode_.kind == Mode::Kind::Finish && mode_.finish.nullable_start) {
    const uint32_t s = *mode_.finish.nullable_start;
    const bool has_eof = s < table.action.size() && table.action[s].get(glr::kEndOfInput) != nullptr;
    if (!has_eof) out.records.escapes.insert({{StackMatcher::single(s)}, {}});
  }
  constexpr size_t kChunk = 64;
  if (program::parallel() && starts.size() >= 256) {
    const size_t chunks = (starts.size() + kChunk - 1) / kChunk;
    std::vector<Output> parts(chunks);
    tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
      const size_t lo = c * kChunk;
      parts[c] = search.continuations(std::span(starts).subspan(lo, std::min(kChunk, starts.size() - lo)));
    });
    for (Output& p : parts) out.extend(std::move(p));
  } else {
    out.extend(search.continuations(starts));
  }
  if (out.over_budget) return budget_error();
  TerminalCharacterization c = std::move(out.records).into_characterization();
  if (auto cycle = c.find_cycle()) {
    const std::string list = characterize::format_id_list(*cycle);
    switch (mode_.kind) {
      case Mode::Kind::Terminal:
        return std::unexpected(characterize::reduction_cycle_message(mode_.terminal, *cycle));
      case Mode::Kind::Completion:
        return std::unexpected("completion template requires a cyclic reduction relation: " + list);
      case Mode::Kind::Finish:
        return std::unexpected(
            "finish transfer has a nonterminal re-reduction cycle (boundedness not certified): " + list);
    }
  }
  return c;
}

}  // namespace zorvane::parser_dwa::templates::native
