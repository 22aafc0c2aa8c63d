// Forward declarations of the constraint record and its role groups, for
// headers that name a constraint only by reference or pointer. A file that
// reads fields includes the record (constraint.hpp: core, template parser and
// composition fields) and, when it reads them, the dynamic-mask group
// (constraint_dynamic_mask.hpp) or the static-road group
// (constraint_static_road.hpp).
#pragma once

namespace zorvane::runtime {

class Constraint;
struct ConstraintCoreFields;
struct ConstraintTemplateParserFields;
struct ConstraintCompositionFields;
struct ConstraintDynamicMaskFields;
struct ConstraintStaticRoadFields;
struct SegmentedParserComponent;
struct StaticDynamicOverlayMetadata;
class DynamicMaskVocab;

}  // namespace zorvane::runtime
