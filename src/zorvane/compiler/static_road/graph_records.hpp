// The records of the static task graph: the lane records that pass between
// lanes, the two join states that gather the inputs of the late lanes, the
// three result slots read after the scope, and the scope itself.
//
// Each join state and slot is one mutex around optional values. A holder
// keeps the mutex only to test, store or take values, never while a lane
// computes or starts; no lane holds two at once. A lane that stops while
// holding one poisons it, and every later locker stops with the state's
// message. Each field goes from absent to present once and back once (the
// classify inputs are copied, not taken); each launch flag is set once, so a
// late lane starts exactly once whatever the order its inputs arrive in.
//
// Internal to the static road.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <oneapi/tbb/task_group.h>

#include "zorvane/artifact/commit_template_dfas.hpp"
#include "zorvane/artifact/id_map.hpp"
#include "zorvane/compiler/static_road/possible_match_mode.hpp"
#include "zorvane/compiler/static_road/producers.hpp"
#include "zorvane/compiler/tokenizer_plan/ordinary_tokenizer.hpp"
#include "zorvane/glr/analysis/analyzed_grammar.hpp"
#include "zorvane/glr/table/glr_table.hpp"
#include "zorvane/grammar/model/grammar_def.hpp"
#include "zorvane/invariant/invariant.hpp"
#include "zorvane/lexer/tokenizer/tokenizer.hpp"
#include "zorvane/parser_dwa/templates/characterize/terminal_characterization.hpp"
#include "zorvane/terminal_dwa/classify/classify_bytesets.hpp"
#include "zorvane/terminal_dwa/classify/follow_sets.hpp"
#include "zorvane/terminal_dwa/classify/terminal_coloring.hpp"
#include "zorvane/vocab/vocab.hpp"

namespace zorvane::compiler::static_road::graph {

using Clock = std::chrono::steady_clock;
using terminal_dwa::classify::ClassifyBytesetsSlot;
using terminal_dwa::classify::DisallowedFollowMap;
using terminal_dwa::classify::TerminalColoring;
using TerminalCharacterization = parser_dwa::templates::characterize::TerminalCharacterization;

// A mutex around a value; a stop inside `with` poisons it.
template <class T>
class Guarded {
 public:
  template <class F>
  auto with(const char* poisoned_message, F&& f) {
    std::unique_lock lock(mutex_);
    if (poisoned_) invariant::fail_internal_invariant(poisoned_message);
    struct Poison {
      bool& flag;
      int depth = std::uncaught_exceptions();
      ~Poison() {
        if (std::uncaught_exceptions() > depth) flag = true;
      }
    } poison{poisoned_};
    return std::forward<F>(f)(value_);
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

// One fork-join scope: spawned tasks (and the tasks they spawn) all belong
// to it; `wait` returns when every one has ended and then rethrows the first
// stop. Inline mode runs each task at once on the spawning thread.
class Scope {
 public:
  explicit Scope(bool inline_mode) : inline_(inline_mode) {}
  template <class F>
  void spawn(F&& f) {
    if (inline_) {
      std::forward<F>(f)();
      return;
    }
    auto task = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    group_.run([this, task] {
      try {
        (*task)();
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!first_) first_ = std::current_exception();
      }
    });
  }
  void wait() {
    group_.wait();
    if (first_) std::rethrow_exception(first_);
  }
  bool inline_mode() const { return inline_; }

 private:
  bool inline_;
  tbb::task_group group_;
  std::mutex mutex_;
  std::exception_ptr first_;
};

struct TokenizerDagLane {
  std::shared_ptr<const lexer::Tokenizer> tokenizer;
  uint64_t states = 0;
  uint64_t transitions = 0;
  bool token_quotient = false;
  double lane_ms = 0;
  double ready_ms = 0;
};

struct FlatGlobalDagLane {
  artifact::ManyToOneIdMap global_map;
  std::shared_ptr<const std::vector<uint32_t>> flat_table;
  double flat_ms = 0, global_ms = 0, started_ms = 0, finished_ms = 0;
};

struct AnalysisDagLane {
  std::shared_ptr<const glr::AnalyzedGrammar> analyzed;
  std::shared_ptr<const DisallowedFollowMap> disallowed;
  std::shared_ptr<const terminal_dwa::FollowTable> always_allowed;
  double analysis_ms = 0, follow_ms = 0, ready_ms = 0;
};

struct ClassifyDagLane {
  std::shared_ptr<ClassifyBytesetsSlot> cell;
  double classify_ms = 0, started_ms = 0, finished_ms = 0;
};

struct ColoringEntry {
  TerminalColoring coloring;
  double ms = 0;
};

struct TerminalDagResult {
  TerminalDwaFamilies families;
  TokenizerDagLane tokenizer;
  AnalysisDagLane analysis;
  FlatGlobalDagLane flat;
  double classify_ms = 0, classify_started_ms = 0, classify_finished_ms = 0;
  double coloring_ms = 0;
  double started_ms = 0, finished_ms = 0;
};

struct TemplatesDagResult {
  std::optional<Templates> templates;
  std::vector<artifact::SharedCommitTemplateDfas> commit_templates;  // one per terminal
  std::vector<std::optional<TerminalCharacterization>> characterizations;
  std::shared_ptr<const glr::GLRTable> table;
  double templates_ms = 0, started_ms = 0, finished_ms = 0, glr_ms = 0, glr_ready_ms = 0;
};

struct RuntimeTokenizerDagResult {
  std::optional<lexer::Tokenizer> tokenizer;
  double finish_ms = 0;
};

struct PossibleMatchesSlot {
  PossibleMatchesResult computation;
  double started_ms = 0, finished_ms = 0;
};

struct CollapseSummary {
  uint64_t candidates = 0, caps = 0, states_before = 0, states_after = 0, transitions_before = 0,
           transitions_after = 0;
  double certificate_ms = 0, rewrite_ms = 0;
};

struct CompileDagResult {
  TerminalDagResult terminal;
  TemplatesDagResult templates;
  std::optional<MappedParser> parser;  // ordinary variant only
  double parser_ms = 0, parser_started_ms = 0, parser_finished_ms = 0;
  std::optional<artifact::InternalIdMap> final_id_map;  // published final map, ordinary variant
  CollapseSummary collapse;
  double collapse_ms = 0;
};

struct TerminalJoin {
  std::optional<TokenizerDagLane> tokenizer;
  std::optional<FlatGlobalDagLane> flat_global;
  std::optional<AnalysisDagLane> analysis;
  std::optional<ClassifyDagLane> classify;
  std::optional<ColoringEntry> coloring;
  bool classify_launched = false;
  bool terminal_launched = false;
};

struct ParserJoin {
  std::optional<TerminalDagResult> terminal;
  std::optional<TemplatesDagResult> templates;
  std::optional<artifact::InternalIdMap> possible_matches_id_map;
  bool launched = false;
};

inline constexpr const char* kTerminalJoinPoisoned = "terminal DAG join state poisoned";
inline constexpr const char* kParserJoinPoisoned = "parser DAG join state poisoned";
inline constexpr const char* kDagSlotPoisoned = "compile DAG result slot poisoned";
inline constexpr const char* kRuntimeSlotPoisoned = "runtime tokenizer result slot poisoned";
inline constexpr const char* kPossibleMatchesSlotPoisoned = "possible-matches result slot poisoned";

// Everything the lanes share for one compile.
struct Graph {
  Graph(const grammar::GrammarDef& g, const vocab::Vocab& v, glr::GlrTableConstruction c, AdaptiveOverride a,
        bool inline_mode)
      : grammar(g), vocab(v), construction(c), adaptive(a), scope(inline_mode) {}

  const grammar::GrammarDef& grammar;
  const vocab::Vocab& vocab;
  glr::GlrTableConstruction construction;
  AdaptiveOverride adaptive;

  Clock::time_point start;
  bool global_single = false;
  Clock::time_point second;
  DwaPossibleMatchesMode mode = DwaPossibleMatchesMode::ParserPmReconcile;
  bool coloring_on = false;

  Scope scope;
  Guarded<TerminalJoin> terminal_join;
  Guarded<ParserJoin> parser_join;
  Guarded<std::optional<PossibleMatchesSlot>> possible_matches_slot;
  Guarded<std::optional<RuntimeTokenizerDagResult>> runtime_slot;
  Guarded<std::optional<CompileDagResult>> dag_slot;

  double since_start() const;
  double since_second() const;
};

// Runs the graph's scope: every lane, to completion.
void run_lanes(Graph& g);

}  // namespace zorvane::compiler::static_road::graph
