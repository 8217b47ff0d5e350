#pragma once

#include "context_utils/context_synchronizer.h"
#include "context_utils/objects/sublocation.h"
#include "context_utils/objects/zan_anchor.h"

namespace kavo::svel::context {

using zan_anchor = libs::context_utils::objects::zan_anchor;
using sublocation = libs::context_utils::objects::sublocation;

// The service's view of the location system's context: the sublocations and
// ZAN anchors, each kept current by its repository manager.
class context {
 public:
  using sublocations = libs::context_utils::objects_repository_manager<sublocation>::objects;
  using zan_anchors = libs::context_utils::objects_repository_manager<zan_anchor>::objects;

  virtual ~context();

  // Only once the context updater has filled the context.
  const sublocations& get_sublocations() const;
  const zan_anchors& get_zan_anchors() const;

 protected:
  void set_sublocations(libs::context_utils::context_synchronizer::sublocations_ptr _sublocations);
  void set_zan_anchors(libs::context_utils::context_synchronizer::zan_anchors_ptr _zan_anchors);

 private:
  libs::context_utils::context_synchronizer::sublocations_ptr m_sublocations;
  libs::context_utils::context_synchronizer::zan_anchors_ptr m_zan_anchors;
};

// The context as its one filler sees it.
class writable_context : public context {
 public:
  using context::set_sublocations;
  using context::set_zan_anchors;
};

}  // namespace kavo::svel::context
