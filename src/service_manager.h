#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/optional.hpp>

namespace kavo::svel {

// Tells the service manager (systemd) how the service is doing, when it
// started svel with a notification socket; otherwise says nothing.
class service_manager {
 public:
  using ptr = std::unique_ptr<service_manager>;

  service_manager() = default;
  service_manager(const service_manager&) = delete;
  service_manager& operator=(const service_manager&) = delete;
  virtual ~service_manager() = default;

  // A line for `systemctl status`: what the service is doing now.
  virtual void status(const std::string& _text) = 0;
  // The service does its work now (READY=1).
  virtual void ready() = 0;
  virtual void stopping() = 0;
  // The loop still turns (WATCHDOG=1).
  virtual void alive() = 0;
  // How often alive() must come when the watchdog is on: half its time-out.
  virtual boost::optional<std::chrono::microseconds> alive_interval() const = 0;
};

}  // namespace kavo::svel
