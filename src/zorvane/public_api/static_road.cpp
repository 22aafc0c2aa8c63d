#include "zorvane/public_api/static_road.hpp"

#include "zorvane/runtime/constraint/constraint.hpp"

namespace zorvane::public_api {

Result<runtime::Constraint> compile_static_grammar_def(grammar::GrammarDef grammar, const vocab::Vocab& vocab,
                                                       glr::GlrTableConstruction table) {
  // Switched on at merge (the static entry catches its own stops):
  //   return compiler::static_road::compile_owned_with_table_construction(std::move(grammar), vocab, table);
  (void)grammar;
  (void)vocab;
  (void)table;
  return std::unexpected(Error::compilation(kStaticRoadNotBuilt));
}

}  // namespace zorvane::public_api
