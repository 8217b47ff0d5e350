#pragma once

#include "context_utils/activity_observer.h"

namespace kavo::libs::context_utils {

// Stands in when nobody observes, so that reporting needs no null checks.
inline activity_observer& ignored_activity() {
  class ignoring_observer : public activity_observer {
   public:
    void on_load(const std::string&, bool) override {}
    void on_notification(const std::string&, const std::string&) override {}
  };
  static ignoring_observer observer;
  return observer;
}

// The observer given, or the one that ignores everything for null.
inline activity_observer& observer_or_ignored(activity_observer* _observer) {
  return _observer != nullptr ? *_observer : ignored_activity();
}

}  // namespace kavo::libs::context_utils
