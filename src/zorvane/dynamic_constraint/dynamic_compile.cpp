#include "zorvane/dynamic_constraint/dynamic_compile.hpp"

#include "zorvane/error/catch.hpp"

namespace zorvane::dynamic_constraint {

Result<DynamicConstraint> compile_dynamic_owned_impl(grammar::GrammarDef grammar, const vocab::Vocab& vocab,
                                                     glr::GlrTableConstruction construction, bool finalize_runtime,
                                                     DynamicParserBackend backend) {
  auto road = compiler::compile_dynamic_road(std::move(grammar), vocab, construction, finalize_runtime, backend);
  if (!road) return std::unexpected(road.error());
  return error::catch_internal_invariant([&]() -> Result<DynamicConstraint> {
    std::vector<runtime::Constraint> one;
    one.push_back(std::move(road->constraint));
    DynamicConstraint d = DynamicConstraint::from_constraints(std::move(one));
    d.set_composition_grammar(std::move(road->composition_grammar));
    if (finalize_runtime) d.cache_external_vocab_artifact_for_save();
    return d;
  });
}

Result<DynamicConstraint> compile_dynamic(grammar::GrammarDef grammar, const vocab::Vocab& vocab) {
  return compile_dynamic_owned_impl(std::move(grammar), vocab, glr::GlrTableConstruction::ExperimentalCoreMerged, true,
                                    compiler::ordinary_dynamic_backend());
}

}  // namespace zorvane::dynamic_constraint
