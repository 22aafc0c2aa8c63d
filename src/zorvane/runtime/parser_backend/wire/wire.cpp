// The compact template parser wire; see wire.hpp.
#include "zorvane/runtime/parser_backend/wire/wire.hpp"

#include <cstring>
#include <iostream>
#include <map>
#include <utility>

#include "zorvane/grammar/model/grammar_def_record.hpp"
#include "zorvane/invariant/check.hpp"
#include "zorvane/runtime/parser_backend/boundary/compiler_effects.hpp"
#include "zorvane/util/record.hpp"
#include "zorvane/util/switches.hpp"

namespace zorvane::runtime::parser_backend {
namespace {

using artifact::CommitTemplateDfas;
using artifact::HandOverTable;
using artifact::LabelDfa;
using artifact::SharedCommitTemplateDfas;

constexpr uint8_t kMagic[4] = {'T', 'P', 'R', '7'};
constexpr uint8_t kExternalMagic[4] = {'T', 'P', 'X', '1'};
constexpr int32_t kReservedPopLabel = 0x7FFFFFFE;
constexpr uint64_t kStateBudget = 2'000'000;
constexpr uint64_t kEdgeBudget = 8'000'000;
constexpr uint64_t kCertificateBudget = 268'435'456;
constexpr uint64_t kGrammarBudget = 33'554'432;
constexpr uint32_t kU32Max = 0xFFFFFFFFu;

template <class T>
using Res = std::expected<T, std::string>;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

#define ZORVANE_WIRE_TRY(var, expr)                         \
  auto var = (expr);                                        \
  if (!var) return std::unexpected(std::move(var).error())
#define ZORVANE_WIRE_CHECK(expr)                            \
  if (auto check_ = (expr); !check_) return std::unexpected(std::move(check_).error())

// ------------------------------------------------------------------ writer

void put_var(std::vector<uint8_t>& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

uint32_t count_of(size_t n) {
  ZORVANE_ASSERT(n <= kU32Max, "validated template count fits u32");
  return static_cast<uint32_t>(n);
}

// The wire label of an in-memory label of `phase` over alphabet `alphabet`.
uint32_t wire_label(int32_t label, int phase, uint32_t alphabet) {
  if (phase == 0 && label == kReservedPopLabel) return alphabet;
  if (phase == 2) return static_cast<uint32_t>(label) & 0x7FFFFFFFu;
  return static_cast<uint32_t>(label);
}

void put_dfa(std::vector<uint8_t>& out, const LabelDfa& dfa, int phase, uint32_t alphabet) {
  put_var(out, count_of(dfa.states.size()));
  if (dfa.states.empty()) {
    ZORVANE_ASSERT(dfa.start_state == 0, "empty template DFA starts at 0");
    return;
  }
  put_var(out, dfa.start_state);
  for (const auto& state : dfa.states) {
    const uint32_t edges = count_of(state.transitions.size());
    ZORVANE_ASSERT(edges < 0x80000000u, "template row count fits packed flag");
    put_var(out, edges * 2 + (state.is_accepting ? 1 : 0));
    uint32_t previous = 0;
    bool first = true;
    for (const auto& [label, target] : state.transitions) {
      const uint32_t w = wire_label(label, phase, alphabet);
      ZORVANE_ASSERT(first || w > previous, "normalized labels preserve order");
      put_var(out, first ? w : w - previous);
      put_var(out, target);
      previous = w;
      first = false;
    }
  }
}

void put_links(std::vector<uint8_t>& out, const HandOverTable& links) {
  put_var(out, count_of(links.size()));
  for (const auto& link : links) {
    if (!link) {
      put_var(out, 0);
      continue;
    }
    ZORVANE_ASSERT(*link != kU32Max, "validated target is not the sentinel");
    put_var(out, *link + 1);
  }
}

void put_program(std::vector<uint8_t>& out, const CommitTemplateDfas& p, uint32_t alphabet) {
  put_dfa(out, p.pop, 0, alphabet);
  put_dfa(out, p.read, 1, alphabet);
  put_dfa(out, p.push, 2, alphabet);
  put_links(out, p.pop_to_read);
  put_links(out, p.pop_to_push);
  put_links(out, p.read_to_push);
}

void write_flat_grammar(util::RecordWriter& w, const FlatLinkGrammar& g) {
  grammar::write_rule_list(w, g.rules ? std::span<const grammar::Rule>(*g.rules)
                                      : std::span<const grammar::Rule>());
  w.len(g.nonterminal_names.size());
  for (const std::string& name : g.nonterminal_names) w.str(name);
  w.u32(g.terminal_count);
  w.len(g.control_terminals.size());
  for (uint32_t t : g.control_terminals) w.u32(t);
  w.boolean(g.root_nullable);
  w.len(g.embedded_end_token_ids.size());
  for (uint32_t t : g.embedded_end_token_ids) w.u32(t);
  w.len(g.component_nonterminals.size());
  for (size_t n : g.component_nonterminals) w.u64(n);
  w.len(g.scoped_ignores.size());
  for (const auto& ignores : g.scoped_ignores) {
    w.len(ignores.size());
    for (uint32_t t : ignores) w.u32(t);
  }
  w.tag(g.stack_effects.has_value());
  if (g.stack_effects) g.stack_effects->write_record(w);
}

FlatLinkGrammar read_flat_grammar(util::RecordReader& r) {
  FlatLinkGrammar g;
  g.rules = std::make_shared<const std::vector<grammar::Rule>>(grammar::read_rule_list(r));
  const uint64_t names = r.len();
  for (uint64_t i = 0; i < names; ++i) g.nonterminal_names.push_back(r.str());
  g.terminal_count = r.u32();
  const uint64_t controls = r.len();
  for (uint64_t i = 0; i < controls; ++i) g.control_terminals.insert(r.u32());
  g.root_nullable = r.boolean();
  const uint64_t ends = r.len();
  for (uint64_t i = 0; i < ends; ++i) g.embedded_end_token_ids.push_back(r.u32());
  const uint64_t components = r.len();
  for (uint64_t i = 0; i < components; ++i) g.component_nonterminals.push_back(static_cast<size_t>(r.u64()));
  const uint64_t scopes = r.len();
  for (uint64_t i = 0; i < scopes; ++i) {
    std::vector<uint32_t> ignores;
    const uint64_t n = r.len();
    for (uint64_t k = 0; k < n; ++k) ignores.push_back(r.u32());
    g.scoped_ignores.push_back(std::move(ignores));
  }
  if (r.tag()) g.stack_effects = boundary::CompilerEffects::read_record(r);
  return g;
}

// ------------------------------------------------------------------ reader

struct Totals {
  uint64_t states = 0;
  uint64_t edges = 0;
};

struct Input {
  std::span<const uint8_t> in;
  uint64_t at = 0;

  uint64_t left() const { return in.size() - at; }

  // The shortest LEB128 form of a u32, nothing else.
  Res<uint32_t> var() {
    if (at >= in.size()) return fail("truncated template parser section");
    const uint8_t first = in[at++];
    if (first < 0x80) return uint32_t{first};
    uint32_t value = first & 0x7Fu;
    uint8_t last = 0;
    for (int i = 1; i <= 4; ++i) {
      if (at >= in.size()) return fail("truncated template parser section");
      const uint8_t b = in[at++];
      if (i == 4) {
        if (b > 15) return fail("template varint overflows u32");
        value |= uint32_t{b} << 28;
        last = b;
        break;
      }
      value |= uint32_t{b & 0x7Fu} << (7 * i);
      if (b < 0x80) {
        last = b;
        break;
      }
    }
    if (last == 0) return fail("noncanonical template varint");
    return value;
  }

  // A count of elements taking at least `min_bytes` bytes each.
  Res<uint32_t> variable_count(uint64_t min_bytes) {
    ZORVANE_WIRE_TRY(n, var());
    if (*n > left() / min_bytes) return fail("compact template count exceeds remaining section");
    return *n;
  }

  Res<LabelDfa> compact_dfa(int phase, uint32_t alphabet, Totals& totals) {
    ZORVANE_WIRE_TRY(n, var());
    if (*n > left()) return fail("compact template count exceeds remaining section");
    if (totals.states + *n > kStateBudget) return fail("template graph exceeds decoded-state budget");
    totals.states += *n;
    LabelDfa dfa;
    if (*n == 0) return dfa;
    ZORVANE_WIRE_TRY(start, var());
    if (*start >= *n) return fail("compact template start outside graph");
    dfa.start_state = *start;
    dfa.states.resize(*n);
    for (auto& state : dfa.states) {
      ZORVANE_WIRE_TRY(header, var());
      const uint32_t edges = *header >> 1;
      state.is_accepting = (*header & 1) != 0;
      if (edges > left() / 2) return fail("compact template edge count exceeds remaining section");
      if (totals.edges + edges > kEdgeBudget) return fail("template graph exceeds decoded-edge budget");
      totals.edges += edges;
      uint32_t previous = 0;
      for (uint32_t k = 0; k < edges; ++k) {
        ZORVANE_WIRE_TRY(d, var());
        uint32_t w = *d;
        if (k > 0) {
          if (*d == 0) return fail("duplicate compact template edge label");
          if (__builtin_add_overflow(previous, *d, &w)) return fail("template edge delta overflow");
        }
        previous = w;
        if (!(w < alphabet || (phase == 0 && w == alphabet)))
          return fail("compact template edge outside its phase alphabet");
        ZORVANE_WIRE_TRY(target, var());
        if (*target >= *n) return fail("compact template edge targets a missing state");
        int32_t label;
        if (phase == 0 && w == alphabet) {
          label = kReservedPopLabel;
        } else if (phase == 2) {
          label = static_cast<int32_t>(w | 0x80000000u);
        } else {
          label = static_cast<int32_t>(w);
        }
        state.transitions.emplace_hint(state.transitions.end(), label, *target);
      }
    }
    return dfa;
  }

  Res<HandOverTable> compact_links(size_t source_states, size_t target_states) {
    ZORVANE_WIRE_TRY(n, var());
    if (*n > left()) return fail("compact template count exceeds remaining section");
    if (*n > source_states) return fail("compact phase links exceed source states");
    HandOverTable links;
    links.reserve(*n);
    for (uint32_t i = 0; i < *n; ++i) {
      ZORVANE_WIRE_TRY(g, var());
      if (*g == 0) {
        links.push_back(std::nullopt);
        continue;
      }
      if (*g - 1 >= target_states) return fail("compact phase link targets missing state");
      links.push_back(*g - 1);
    }
    return links;
  }

  Res<CommitTemplateDfas> compact_program(uint32_t alphabet, Totals& totals) {
    CommitTemplateDfas p;
    ZORVANE_WIRE_TRY(pop, compact_dfa(0, alphabet, totals));
    ZORVANE_WIRE_TRY(read, compact_dfa(1, alphabet, totals));
    ZORVANE_WIRE_TRY(push, compact_dfa(2, alphabet, totals));
    p.pop = std::move(*pop);
    p.read = std::move(*read);
    p.push = std::move(*push);
    ZORVANE_WIRE_TRY(pop_to_read, compact_links(p.pop.states.size(), p.read.states.size()));
    ZORVANE_WIRE_TRY(pop_to_push, compact_links(p.pop.states.size(), p.push.states.size()));
    ZORVANE_WIRE_TRY(read_to_push, compact_links(p.read.states.size(), p.push.states.size()));
    p.pop_to_read = std::move(*pop_to_read);
    p.pop_to_push = std::move(*pop_to_push);
    p.read_to_push = std::move(*read_to_push);
    return p;
  }

  Res<bool> flag(const char* invalid) {
    ZORVANE_WIRE_TRY(v, var());
    if (*v > 1) return fail(invalid);
    return *v == 1;
  }

  using Cache = std::map<std::pair<uint32_t, uint32_t>, ScopedProgram>;

  Res<ScopedProgram> scoped_view(uint32_t state_count, const std::vector<SharedCommitTemplateDfas>& dictionary,
                                 Cache& cache) {
    ZORVANE_WIRE_TRY(source, var());
    ZORVANE_WIRE_TRY(offset, var());
    ZORVANE_WIRE_TRY(symbols, var());
    ZORVANE_WIRE_TRY(guard, flag("invalid scope owner guard"));
    ZORVANE_WIRE_TRY(append, var());
    const uint64_t end = uint64_t{*offset} + *symbols;
    if (*symbols == 0 || (*append != 0 && *append - 1 >= state_count) || end > kU32Max || end > state_count)
      return fail("scoped program coordinate outside parser alphabet");
    if (*source >= dictionary.size()) return fail("scoped source reference outside dictionary");
    auto it = cache.find({*source, *symbols});
    if (it == cache.end()) {
      auto prepared = ScopedProgram::prepare(dictionary[*source], *symbols);
      if (!prepared) return fail(prepared.error().message());
      it = cache.emplace(std::pair{*source, *symbols}, std::move(*prepared)).first;
    }
    ScopedProgram view = it->second;
    view.offset = *offset;
    view.append_push = *append == 0 ? std::nullopt : std::optional<uint32_t>(*append - 1);
    view.guard_owner = *guard;
    return view;
  }
};

}  // namespace

namespace wire {

std::expected<void, std::string> validate_dimensions(uint32_t state_count, uint64_t terminal_count) {
  if (state_count < 1 || state_count > 0x7FFFFFFDu) return fail("invalid template parser stack alphabet size");
  const uint64_t rows = 16 * (terminal_count / 64) + 80;
  if (rows > kCertificateBudget / state_count)
    return fail("template parser derived certificates exceed the artifact load budget");
  return {};
}

}  // namespace wire

namespace compact {

std::expected<ParserSeed, std::string> decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return fail("truncated template parser section");
  if (std::memcmp(bytes.data(), kMagic, 4) != 0)
    return fail("unsupported template parser format; recompile the pre-release artifact");
  Input in{bytes, 4};
  Totals totals;
  ParserSeed seed;
  ZORVANE_WIRE_TRY(s, in.var());
  ZORVANE_WIRE_TRY(t, in.var());
  const uint32_t S = *s, T = *t;
  ZORVANE_WIRE_CHECK(wire::validate_dimensions(S, T));
  ZORVANE_WIRE_TRY(skips, in.variable_count(1));
  if (*skips > T) return fail("too many compact skip terminals");
  uint32_t running = 0;
  for (uint32_t i = 0; i < *skips; ++i) {
    ZORVANE_WIRE_TRY(d, in.var());
    if (i > 0) {
      if (*d == 0) return fail("duplicate compact skip terminal");
      if (__builtin_add_overflow(running, *d, &running)) return fail("compact skip delta overflow");
    } else {
      running = *d;
    }
    if (running >= T) return fail("compact skip terminal outside alphabet");
    seed.skip_terminals.insert(running);
  }
  // T core programs and the completion program take six bytes at least.
  if (T >= in.left() / 6) return fail("compact program inventory exceeds remaining section");
  std::vector<SharedCommitTemplateDfas> core;
  core.reserve(T);
  for (uint32_t i = 0; i < T; ++i) {
    ZORVANE_WIRE_TRY(p, in.compact_program(S, totals));
    core.push_back(std::make_shared<const CommitTemplateDfas>(std::move(*p)));
  }
  ZORVANE_WIRE_TRY(completion, in.compact_program(S, totals));
  seed.completion_template = std::move(*completion);

  ZORVANE_WIRE_TRY(composed, in.flag("invalid composition flag"));
  if (*composed) {
    CompositionSeed c;
    ZORVANE_WIRE_TRY(control_start, in.var());
    c.control_start = *control_start;
    ZORVANE_WIRE_TRY(extras, in.variable_count(6));
    std::vector<SharedCommitTemplateDfas> dictionary = core;
    dictionary.push_back(std::make_shared<const CommitTemplateDfas>(seed.completion_template));
    for (uint32_t i = 0; i < *extras; ++i) {
      ZORVANE_WIRE_TRY(p, in.compact_program(S, totals));
      dictionary.push_back(std::make_shared<const CommitTemplateDfas>(std::move(*p)));
    }
    Input::Cache cache;
    // Every view takes five bytes at least, so T views need 5T bytes.
    if (T > in.left() / 5) return fail("compact template count exceeds remaining section");
    c.outer_views.reserve(T);
    for (uint32_t i = 0; i < T; ++i) {
      ZORVANE_WIRE_TRY(v, in.scoped_view(S, dictionary, cache));
      c.outer_views.push_back(std::move(*v));
    }
    ZORVANE_WIRE_TRY(views, in.variable_count(5));
    if (*views < c.control_start) return fail("composition control offset exceeds inventory");
    const uint64_t coordinates = uint64_t{T} + *views;
    if (coordinates >= kU32Max) return fail("scoped terminal coordinate overflow");
    ZORVANE_WIRE_CHECK(wire::validate_dimensions(S, coordinates));
    if ((uint64_t{*views - c.control_start} * 4 + 24) > kCertificateBudget / S)
      return fail("composition control certificates exceed load budget");
    c.views.reserve(*views);
    for (uint32_t i = 0; i < *views; ++i) {
      ZORVANE_WIRE_TRY(v, in.scoped_view(S, dictionary, cache));
      c.views.push_back(std::move(*v));
    }
    ZORVANE_WIRE_TRY(completion_view, in.scoped_view(S, dictionary, cache));
    c.completion_view = std::move(*completion_view);
    seed.composition = std::move(c);
  }

  ZORVANE_WIRE_TRY(embedded, in.flag("invalid embedding flag"));
  if (*embedded) {
    ZORVANE_WIRE_TRY(nullable, in.flag("invalid embedding nullability flag"));
    ZORVANE_WIRE_TRY(return_pop, in.var());
    if (*return_pop != 1 && *return_pop != 2) return fail("invalid embedding return convention");
    ZORVANE_WIRE_TRY(count, in.variable_count(1));
    if (*count > T) return fail("embedding slot inventory exceeds terminals");
    std::set<uint32_t> entries;
    std::optional<uint32_t> previous;
    for (uint32_t i = 0; i < *count; ++i) {
      ZORVANE_WIRE_TRY(id, in.var());
      if (*id >= T || (previous && *id <= *previous)) return fail("invalid or unordered embedding slot");
      entries.insert(*id);
      previous = *id;
    }
    ZORVANE_WIRE_TRY(finish_alphabet, in.var());
    if (*finish_alphabet == 0 || *finish_alphabet > S) return fail("invalid FINISH component alphabet");
    ZORVANE_WIRE_TRY(finish, in.compact_program(*finish_alphabet, totals));
    auto embedding = TemplateEmbedding::create(*nullable, *return_pop, std::move(entries),
                                               std::make_shared<const CommitTemplateDfas>(std::move(*finish)),
                                               *finish_alphabet);
    if (!embedding) return fail(embedding.error());
    seed.embedding = std::move(*embedding);
  }

  ZORVANE_WIRE_TRY(has_grammar, in.flag("invalid template grammar metadata flag"));
  if (*has_grammar) {
    ZORVANE_WIRE_TRY(len, in.variable_count(1));
    if (*len > kGrammarBudget) return fail("template grammar metadata exceeds load budget");
    const auto record = bytes.subspan(static_cast<size_t>(in.at), *len);
    in.at += *len;
    auto flat = util::read_record(record, [](util::RecordReader& r) {
      FlatLinkGrammar g = read_flat_grammar(r);
      if (!r.at_end()) util::fail_decode("Slice had bytes remaining after deserialization");
      return g;
    });
    if (!flat) return fail(flat.error().message());
    auto grammar = LinkGrammar::from_flat(std::make_shared<const FlatLinkGrammar>(std::move(*flat)));
    if (!grammar) return fail(grammar.error());
    if (auto ok = grammar->validate(); !ok) return fail(ok.error());
    if (grammar->terminal_count != T) return fail("template grammar terminal coordinate mismatch");
    if (grammar->flat()->stack_effects && grammar->flat()->stack_effects->states != S)
      return fail("compiler stack-effect parser coordinate mismatch");
    seed.link_grammar = std::make_shared<const LinkGrammar>(std::move(*grammar));
  }
  if (in.at != bytes.size()) return fail("trailing compact parser bytes");
  seed.core_programs = std::move(core);
  seed.state_count = S;
  seed.terminal_count = T;
  return seed;
}

}  // namespace compact

namespace wire {

std::vector<uint8_t> encode(const TemplateParser& parser, std::span<const SharedCommitTemplateDfas> core_programs) {
  ZORVANE_ASSERT(core_programs.size() == parser.terminal_count, "core programs match terminal count");
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  const uint32_t S = parser.state_count;
  put_var(out, S);
  put_var(out, parser.terminal_count);
  put_var(out, count_of(parser.skip_terminals.size()));
  uint32_t previous = 0;
  bool first = true;
  for (uint32_t t : parser.skip_terminals) {
    put_var(out, first ? t : t - previous);
    previous = t;
    first = false;
  }
  for (const SharedCommitTemplateDfas& p : core_programs) {
    ZORVANE_ASSERT(p != nullptr, "every terminal has an explicit template");
    put_program(out, *p, S);
  }
  ZORVANE_ASSERT(parser.completion_template != nullptr, "template parser has a completion program");
  put_program(out, *parser.completion_template, S);
  // A composition's type has no definition in this build, so no parser
  // carries one; writing one would need its views.
  ZORVANE_ASSERT(parser.composition == nullptr, "composed template parsers are not written by this build");
  out.push_back(0);
  if (const TemplateEmbedding* e = parser.embedding.get()) {
    out.push_back(1);
    out.push_back(e->nullable ? 1 : 0);
    put_var(out, e->return_pop);
    put_var(out, count_of(e->entries.size()));
    for (uint32_t id : e->entries) put_var(out, id);
    put_var(out, e->finish_view.symbols);
    ZORVANE_ASSERT(e->finish != nullptr, "embedding has a finish program");
    put_program(out, *e->finish, e->finish_view.symbols);
  } else {
    out.push_back(0);
  }
  if (const LinkGrammar* g = parser.link_grammar.get()) {
    ZORVANE_ASSERT(g->flat() != nullptr, "composition grammar metadata serializes");
    std::vector<uint8_t> record;
    util::RecordWriter w(record);
    write_flat_grammar(w, *g->flat());
    out.push_back(1);
    put_var(out, count_of(record.size()));
    out.insert(out.end(), record.begin(), record.end());
  } else {
    out.push_back(0);
  }
  if (util::switches::validate_template_wire()) {
    auto decoded = compact::decode(out);
    ZORVANE_ASSERT(decoded.has_value(), "newly encoded template programs must decode");
    ZORVANE_ASSERT(decoded->state_count == parser.state_count && decoded->terminal_count == parser.terminal_count &&
                       decoded->skip_terminals == parser.skip_terminals,
                   "decoded template parser dimensions match");
    const bool same_grammar = decoded->link_grammar == parser.link_grammar ||
                              (decoded->link_grammar && parser.link_grammar &&
                               *decoded->link_grammar == *parser.link_grammar);
    ZORVANE_ASSERT(same_grammar, "decoded template grammar metadata matches");
    ZORVANE_ASSERT(decoded->core_programs.has_value(), "decoded core programs are present");
    auto list_bytes = [](std::span<const SharedCommitTemplateDfas> list) {
      std::vector<uint8_t> b;
      util::RecordWriter w(b);
      artifact::write_commit_template_list(w, list);
      return b;
    };
    ZORVANE_ASSERT(list_bytes(*decoded->core_programs) == list_bytes(core_programs),
                   "compact template wire changed raw graph numbering, edges, or links");
    ZORVANE_ASSERT(decoded->completion_template.to_record() == parser.completion_template->to_record(),
                   "compact template wire changed raw EOF completion program");
    std::cerr << "[zorvane/validate][template_parser_wire] exact_graphs=true templates=" << core_programs.size()
              << " bytes=" << out.size() << "\n";
  }
  return out;
}

std::vector<uint8_t> encode_external(const TemplateParser& parser,
                                     std::span<const SharedCommitTemplateDfas> core_programs, const Digest& digest) {
  std::vector<uint8_t> out(kExternalMagic, kExternalMagic + 4);
  out.insert(out.end(), digest.begin(), digest.end());
  const std::vector<uint8_t> body = encode(parser, core_programs);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::expected<ParserSeed, std::string> decode_external(std::span<const uint8_t> bytes, const Digest& vocabulary_digest) {
  if (bytes.size() < 36 || std::memcmp(bytes.data(), kExternalMagic, 4) != 0)
    return fail("invalid external-vocabulary template parser section");
  if (std::memcmp(bytes.data() + 4, vocabulary_digest.data(), 32) != 0)
    return fail("template parser artifact does not match the supplied vocabulary");
  return compact::decode(bytes.subspan(36));
}

}  // namespace wire
}  // namespace zorvane::runtime::parser_backend
