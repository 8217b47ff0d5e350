#pragma once

#include <memory>

namespace kavo::svel {

// Whether the host's CPU leaves room for serving REST requests.
class cpu_throttling {
 public:
  using ptr = std::unique_ptr<cpu_throttling>;

  cpu_throttling() = default;
  cpu_throttling(const cpu_throttling&) = delete;
  cpu_throttling& operator=(const cpu_throttling&) = delete;
  virtual ~cpu_throttling() = default;

  virtual bool request_allowed() const = 0;
  // Percent; meaningful once a sample has been taken.
  virtual int get_current_utilization() const = 0;
};

}  // namespace kavo::svel
