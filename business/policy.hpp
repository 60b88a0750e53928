// The discovery policy: one fixed JSON document with the writer's instructions for drafting a
// turn ("writer") and the fact reviewer's instructions ("reviewer", which opens with the
// "FACT_REVIEW: " marker). Both texts are Chinese and shown to the Agent's runtime as they are.
#pragma once

#include <string>
#include <string_view>

namespace vemo_business {

// The policy document as embedded, a JSON object with exactly the members "writer" and
// "reviewer".
std::string_view policy_document();

struct Policy {
  std::string writer;
  std::string reviewer;
};

// The two texts read from `policy_document()`; the document is fixed and always reads.
Policy policy();

}  // namespace vemo_business
