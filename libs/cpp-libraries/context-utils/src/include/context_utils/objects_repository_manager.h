#pragma once

#include <chrono>
#include <memory>

#include "context_utils/objects_repository.h"

namespace kavo::libs::context_utils {

// Fills one repository from the context API and keeps it current: loaded
// whole at construction, changed by notifications, reloaded periodically.
template <typename T>
class objects_repository_manager {
 public:
  using ptr = std::unique_ptr<objects_repository_manager>;
  using objects = objects_repository<T>;

  virtual ~objects_repository_manager() = default;
  virtual const objects& get_objects() const = 0;
  // No further periodic reloads.
  virtual void disable_timer() = 0;
  // The next reload comes one new period from now.
  virtual void set_update_period(std::chrono::nanoseconds _period) = 0;
};

}  // namespace kavo::libs::context_utils
