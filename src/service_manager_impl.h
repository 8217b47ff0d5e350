#pragma once

#include "service_manager.h"

namespace kavo::svel {

// Over sd_notify: without NOTIFY_SOCKET in the environment every call does nothing.
class service_manager_impl : public service_manager {
 public:
  // Reads WATCHDOG_USEC (and WATCHDOG_PID) once, as systemd gave them at start.
  service_manager_impl();

  void status(const std::string& _text) override;
  void ready() override;
  void stopping() override;
  void alive() override;
  boost::optional<std::chrono::microseconds> alive_interval() const override { return m_alive_interval; }

 private:
  boost::optional<std::chrono::microseconds> m_alive_interval;
};

}  // namespace kavo::svel
