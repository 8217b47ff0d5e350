/*
 * Holds the repository managers handed over by the context's filler and gives read access to their
 * sublocation and ZAN anchor collections.
 */
#include "internal_storage/context.h"

#include "core/exception.h"

namespace kavo::svel::context {

// The anchors' manager goes first, as it was made last.
context::~context() {
  m_zan_anchors.reset();
}

const context::sublocations& context::get_sublocations() const {
  // Reading before the filler has set a manager fails this check.
  CORE_CHECK(m_sublocations);
  return m_sublocations->get_objects();
}

const context::zan_anchors& context::get_zan_anchors() const {
  CORE_CHECK(m_zan_anchors);
  return m_zan_anchors->get_objects();
}

void context::set_sublocations(libs::context_utils::context_synchronizer::sublocations_ptr _sublocations) {
  m_sublocations = std::move(_sublocations);
}

void context::set_zan_anchors(libs::context_utils::context_synchronizer::zan_anchors_ptr _zan_anchors) {
  m_zan_anchors = std::move(_zan_anchors);
}

}  // namespace kavo::svel::context
