#include "zorvane/glr/table/stack_effect_frames.hpp"

#include <algorithm>
#include <iterator>
#include <map>

#include "zorvane/invariant/check.hpp"
#include "zorvane/util/sorted.hpp"

namespace zorvane::glr {

namespace {

// Intersects the frame's guard at `depth` with `states` (ascending, unique)
// or inserts it; false when the intersection is empty.
bool merge_guard(StackEffectFrame& f, uint32_t depth, const std::vector<uint32_t>& states) {
  if (states.empty()) return false;
  for (StackShiftGuard& g : f.guards) {
    if (g.pop != depth) continue;
    std::vector<uint32_t> both;
    std::set_intersection(g.states.begin(), g.states.end(), states.begin(), states.end(), std::back_inserter(both));
    if (both.empty()) return false;
    g.states = std::move(both);
    return true;
  }
  f.guards.push_back({depth, states});
  std::stable_sort(f.guards.begin(), f.guards.end(),
                   [](const StackShiftGuard& a, const StackShiftGuard& b) { return a.pop < b.pop; });
  return true;
}

void replace_top(StackEffectFrame& f, uint32_t target) {
  if (f.pushes.empty()) {
    ++f.pop;
    f.pushes.push_back(target);
  } else {
    f.pushes.back() = target;
  }
}

// The frame after a shift of `terminal` in `state`: a forwarded shift pushes
// its target even where the action replaces the top.
StackEffectFrame shifted_frame(const GLRTable& table, uint32_t terminal, uint32_t state,
                               const action::Shift& s, StackEffectFrame f) {
  if (s.replace_top && !table.forwarded_shifts.contains({state, terminal})) {
    replace_top(f, s.target);
  } else {
    f.pushes.push_back(s.target);
  }
  return f;
}

void apply_goto(StackEffectFrame& f, const ShiftTarget& g) {
  if (g.replace_top) {
    replace_top(f, g.target);
  } else {
    f.pushes.push_back(g.target);
  }
}

void pop_frame(StackEffectFrame& f, uint32_t p) {
  const auto n = static_cast<uint32_t>(f.pushes.size());
  if (p > n) {
    f.pop += p - n;
    f.pushes.clear();
  } else {
    f.pushes.resize(n - p);
  }
}

const GotoRow& goto_row(const GLRTable& t, uint32_t s) {
  ZORVANE_ASSERT(s < t.goto_rows.size(), "index out of range: the len is {} but the index is {}", t.goto_rows.size(),
                 s);
  return t.goto_rows[s];
}

const ActionRow& action_row(const GLRTable& t, uint32_t s) {
  ZORVANE_ASSERT(s < t.action.size(), "index out of range: the len is {} but the index is {}", t.action.size(), s);
  return t.action[s];
}

void sort_frames(std::vector<StackEffectFrame>& frames) {
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
}

void sort_effects(std::vector<GuardedStackShift>& effects) {
  std::sort(effects.begin(), effects.end());
  effects.erase(std::unique(effects.begin(), effects.end()), effects.end());
}

}  // namespace

ComposeOutcome compose_guarded_shift_with_frame(StackEffectFrame& frame, const GuardedStackShift& shift) {
  const auto n = static_cast<uint32_t>(frame.pushes.size());
  uint32_t max_depth = 0;
  for (const StackShiftGuard& g : shift.guards) {
    if (g.states.empty()) return ComposeOutcome::Impossible;
    max_depth = std::max(max_depth, g.pop);
    std::vector<uint32_t> sorted = g.states;
    util::sort_unique(sorted);
    if (g.pop < n) {
      if (!std::binary_search(sorted.begin(), sorted.end(), frame.pushes[n - 1 - g.pop])) {
        return ComposeOutcome::Impossible;
      }
    } else if (!merge_guard(frame, frame.pop + (g.pop - n), sorted)) {
      return ComposeOutcome::Impossible;
    }
  }
  if (!shift.guards.empty() && max_depth > shift.pop) return ComposeOutcome::Unsupported;
  pop_frame(frame, shift.pop);
  frame.pushes.insert(frame.pushes.end(), shift.pushes.begin(), shift.pushes.end());
  return ComposeOutcome::Ok;
}

ReduceFrames apply_reduce_to_frame(const GLRTable& table, const std::vector<std::vector<uint32_t>>& preds,
                                   uint32_t origin, StackEffectFrame frame, uint32_t nonterminal, uint32_t pop,
                                   StackEffectCaches& caches, UnitInlineBudget& budget) {
  ReduceFrames out;
  const auto n = static_cast<uint32_t>(frame.pushes.size());
  uint32_t exposed = 0;
  if (pop < n) {
    frame.pushes.resize(n - pop);
    exposed = frame.pushes.back();
  } else {
    pop_frame(frame, pop);
    const uint32_t d = frame.pop;
    const std::vector<uint32_t>* candidates = states_at_depth(preds, origin, d, caches.depths, budget);
    if (candidates == nullptr) {
      out.kind = ReduceFrames::Kind::NoAnswer;
      return out;
    }
    out.origin_dependent = true;
    if (candidates->size() != 1) {
      // Group the candidates by the goto they take; a guard separates the
      // groups (and excludes the candidates without a goto). The grouping
      // depends only on (depth, nonterminal) for this origin: memoised.
      const uint64_t key = (static_cast<uint64_t>(d) << 32) | nonterminal;
      auto [it, inserted] = caches.groups.try_emplace(key);
      ReduceGroups& rg = it->second;
      if (inserted) {
        std::map<ShiftTarget, std::vector<uint32_t>> groups;
        for (uint32_t u : *candidates) {
          if (const ShiftTarget* g = goto_row(table, u).get(nonterminal)) {
            groups[*g].push_back(u);
          } else {
            rg.missing = true;
          }
        }
        rg.groups.assign(groups.begin(), groups.end());
      }
      if (rg.groups.empty()) {
        out.kind = ReduceFrames::Kind::NoFrame;
        return out;
      }
      const bool guard = rg.missing || rg.groups.size() >= 2;
      for (const auto& [g, members] : rg.groups) {
        StackEffectFrame f = frame;
        if (guard && !merge_guard(f, d, members)) continue;
        apply_goto(f, g);
        out.frames.push_back(std::move(f));
      }
      if (out.frames.empty()) {
        out.kind = ReduceFrames::Kind::NoFrame;
        return out;
      }
      sort_frames(out.frames);
      out.kind = ReduceFrames::Kind::Frames;
      return out;
    }
    exposed = candidates->front();
  }
  const ShiftTarget* g = goto_row(table, exposed).get(nonterminal);
  if (g == nullptr) {
    out.kind = ReduceFrames::Kind::NoFrame;
    return out;
  }
  apply_goto(frame, *g);
  out.frames.push_back(std::move(frame));
  out.kind = ReduceFrames::Kind::Frames;
  return out;
}

namespace {

struct EffectsWalk {
  const GLRTable& table;
  const std::vector<std::vector<uint32_t>>& preds;
  uint32_t origin;
  uint32_t terminal;
  StackEffectCaches& caches;
  StackEffectVisiting& visiting;
  std::vector<ReadRecord>& reads;
  UnitInlineBudget& budget;

  // Appends to `out`; false when the whole result is none.
  bool walk(uint32_t state, const Action& action, const StackEffectFrame& frame, std::vector<GuardedStackShift>& out,
            bool& dependent) {
    if (!budget.charge_stack_visit()) return false;
    if (visiting.size() >= kMaxFrameRecursion) return false;
    auto [it, inserted] = visiting.insert({frame, state, terminal, static_cast<uint8_t>(action.kind())});
    if (!inserted) return false;
    const bool ok = body(state, action, frame, out, dependent);
    visiting.erase(it);
    return ok;
  }

  bool body(uint32_t state, const Action& action, const StackEffectFrame& frame,
            std::vector<GuardedStackShift>& out, bool& dependent) {
    switch (action.kind()) {
      case ActionKind::Shift: {
        out.push_back(shifted_frame(table, terminal, state, action.as<action::Shift>(), frame).effect());
        return true;
      }
      case ActionKind::StackShifts:
        for (const StackShift& s : action.as<action::StackShifts>().shifts) {
          StackEffectFrame f = frame;
          pop_frame(f, s.pop);
          f.pushes.insert(f.pushes.end(), s.pushes.begin(), s.pushes.end());
          out.push_back(f.effect());
        }
        return true;
      case ActionKind::GuardedStackShifts:
        for (const GuardedStackShift& s : action.as<action::GuardedStackShifts>().shifts) {
          StackEffectFrame f = frame;
          const ComposeOutcome o = compose_guarded_shift_with_frame(f, s);
          if (o == ComposeOutcome::Unsupported) return false;
          if (o == ComposeOutcome::Ok) out.push_back(f.effect());
        }
        return true;
      case ActionKind::Reduce: {
        const auto& r = action.as<action::Reduce>();
        ReduceFrames rf =
            apply_reduce_to_frame(table, preds, origin, frame, r.nonterminal, r.pop, caches, budget);
        if (rf.kind == ReduceFrames::Kind::NoAnswer) return false;
        if (rf.kind == ReduceFrames::Kind::NoFrame) return true;
        dependent |= rf.origin_dependent;
        for (const StackEffectFrame& f : rf.frames) {
          if (f.pushes.empty()) continue;
          const uint32_t top = f.pushes.back();
          const Action* next = action_row(table, top).get(terminal);
          if (next == nullptr) continue;
          reads.push_back({{origin, terminal}, {top, terminal}});
          if (!walk(top, *next, f, out, dependent)) return false;
        }
        return true;
      }
      case ActionKind::Split: {
        const auto& sp = action.as<action::Split>();
        if (sp.accept) return false;
        if (sp.shift &&
            !walk(state, Action::shift(sp.shift->target, sp.shift->replace_top), frame, out, dependent)) {
          return false;
        }
        for (const ReduceEntry& r : sp.reduces) {
          if (!walk(state, Action::reduce(r.nonterminal, r.pop), frame, out, dependent)) return false;
        }
        return true;
      }
      case ActionKind::Accept:
        return false;
      case ActionKind::ReplaceShifts: {
        const auto& states = action.as<action::ReplaceShifts>().states;
        if (states) {
          for (uint32_t s : *states) {
            StackEffectFrame f = frame;
            replace_top(f, s);
            out.push_back(f.effect());
          }
        }
        return true;
      }
      case ActionKind::Skip:
        out.push_back(frame.effect());
        return true;
    }
    return false;
  }
};

}  // namespace

std::optional<StackEffectResult> stack_effects_for_action(const GLRTable& table,
                                                          const std::vector<std::vector<uint32_t>>& preds,
                                                          uint32_t origin, uint32_t terminal, uint32_t state,
                                                          const Action& action, StackEffectFrame frame,
                                                          StackEffectCaches& caches, StackEffectVisiting& visiting,
                                                          std::vector<ReadRecord>& reads, UnitInlineBudget& budget) {
  EffectsWalk w{table, preds, origin, terminal, caches, visiting, reads, budget};
  StackEffectResult r;
  if (!w.walk(state, action, frame, r.effects, r.origin_dependent)) return std::nullopt;
  sort_effects(r.effects);
  return r;
}

// ------------------------------------------------------------ suffix effects

bool SuffixEffectCollector::charge(uint64_t n) {
  work_ += n;
  return work_ <= max_work_;
}

const std::vector<uint32_t>& SuffixEffectCollector::goto_sources(uint32_t nonterminal) {
  auto [it, inserted] = goto_sources_.try_emplace(nonterminal);
  if (inserted) {
    (void)charge(table_.num_states);
    for (uint32_t u = 0; u < table_.num_states && u < table_.goto_rows.size(); ++u) {
      if (table_.goto_rows[u].get(nonterminal) != nullptr) it->second.push_back(u);
    }
  }
  return it->second;
}

const SuffixEffectCollector::Continuation& SuffixEffectCollector::continuation(uint32_t state, size_t depth) {
  auto [it, inserted] = memo_.try_emplace(state);
  Continuation& c = it->second;
  if (!inserted) {
    // Re-entered while being computed: the reduce chain returns to its own
    // state, which a finite list of effects cannot describe.
    if (c.in_progress) {
      static const Continuation kFailed{false, true, {}};
      return kFailed;
    }
    return c;
  }
  const Action* action = action_row(table_, state).get(terminal_);
  std::vector<Entry> entries;
  bool failed = action == nullptr || depth >= kMaxFrameRecursion;
  if (!failed) failed = run(state, *action, StackEffectFrame{1, {state}, {}}, entries, depth + 1);
  // `it` stays valid: unordered_map keeps its nodes across rehashing.
  c.in_progress = false;
  c.failed = failed;
  if (!failed) c.entries = std::move(entries);
  return c;
}

bool SuffixEffectCollector::compose_into(const StackEffectFrame& frame, uint32_t top, std::vector<Entry>& out,
                                         size_t depth) {
  const Continuation& c = continuation(top, depth);
  if (c.failed) return true;
  if (!charge(c.entries.size() + 1)) return true;
  for (const Entry& e : c.entries) {
    StackEffectFrame f = frame;
    const ComposeOutcome o = compose_guarded_shift_with_frame(f, e.frame.effect());
    if (o == ComposeOutcome::Unsupported) return true;
    if (o == ComposeOutcome::Ok) out.push_back({std::move(f), e.accept});
  }
  return false;
}

bool SuffixEffectCollector::run(uint32_t state, const Action& action, const StackEffectFrame& frame,
                                std::vector<Entry>& out, size_t depth) {
  if (!charge(1)) return true;
  switch (action.kind()) {
    case ActionKind::Shift: {
      out.push_back({shifted_frame(table_, terminal_, state, action.as<action::Shift>(), frame), false});
      return false;
    }
    case ActionKind::StackShifts:
      for (const StackShift& s : action.as<action::StackShifts>().shifts) {
        StackEffectFrame f = frame;
        pop_frame(f, s.pop);
        f.pushes.insert(f.pushes.end(), s.pushes.begin(), s.pushes.end());
        out.push_back({std::move(f), false});
      }
      return false;
    case ActionKind::GuardedStackShifts:
      for (const GuardedStackShift& s : action.as<action::GuardedStackShifts>().shifts) {
        StackEffectFrame f = frame;
        const ComposeOutcome o = compose_guarded_shift_with_frame(f, s);
        if (o == ComposeOutcome::Unsupported) return true;
        if (o == ComposeOutcome::Ok) out.push_back({std::move(f), false});
      }
      return false;
    case ActionKind::Reduce: {
      const auto& r = action.as<action::Reduce>();
      std::vector<StackEffectFrame> frames;
      StackEffectFrame base = frame;
      const auto n = static_cast<uint32_t>(base.pushes.size());
      if (r.pop < n) {
        base.pushes.resize(n - r.pop);
        if (const ShiftTarget* g = goto_row(table_, base.pushes.back()).get(r.nonterminal)) {
          apply_goto(base, *g);
          frames.push_back(std::move(base));
        }
      } else {
        pop_frame(base, r.pop);
        const uint32_t d = base.pop;
        const std::vector<uint32_t>& sources = goto_sources(r.nonterminal);
        if (!charge(sources.size())) return true;
        for (uint32_t u : sources) {
          StackEffectFrame f = base;
          if (!merge_guard(f, d, {u})) continue;
          apply_goto(f, *goto_row(table_, u).get(r.nonterminal));
          frames.push_back(std::move(f));
        }
      }
      sort_frames(frames);
      for (const StackEffectFrame& f : frames) {
        const uint32_t top = f.pushes.back();
        if (action_row(table_, top).get(terminal_) == nullptr) continue;
        if (compose_into(f, top, out, depth)) return true;
      }
      return false;
    }
    case ActionKind::Split: {
      const auto& sp = action.as<action::Split>();
      if (sp.accept) out.push_back({frame, true});
      if (sp.shift &&
          run(state, Action::shift(sp.shift->target, sp.shift->replace_top), frame, out, depth)) {
        return true;
      }
      for (const ReduceEntry& r : sp.reduces) {
        if (run(state, Action::reduce(r.nonterminal, r.pop), frame, out, depth)) return true;
      }
      return false;
    }
    case ActionKind::Accept:
      out.push_back({frame, true});
      return false;
    case ActionKind::ReplaceShifts: {
      const auto& states = action.as<action::ReplaceShifts>().states;
      if (states) {
        for (uint32_t s : *states) {
          StackEffectFrame f = frame;
          replace_top(f, s);
          out.push_back({std::move(f), false});
        }
      }
      return false;
    }
    case ActionKind::Skip:
      out.push_back({frame, false});
      return false;
  }
  return true;
}

bool SuffixEffectCollector::collect(uint32_t state, const StackEffectFrame& frame,
                                    std::vector<GuardedStackShift>& out, uint64_t& accepts) {
  ZORVANE_ASSERT(!frame.pushes.empty() && frame.pushes.back() == state,
                 "suffix effects start from a frame whose top is the state");
  std::vector<Entry> entries;
  if (compose_into(frame, state, entries, 0)) return true;
  for (Entry& e : entries) {
    if (e.accept) {
      ++accepts;
    } else {
      out.push_back(e.frame.effect());
    }
  }
  return false;
}

}  // namespace zorvane::glr
