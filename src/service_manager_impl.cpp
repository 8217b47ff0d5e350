#include "service_manager_impl.h"

#include <cstdint>
#include <cstdlib>

#include <systemd/sd-daemon.h>

namespace kavo::svel {

service_manager_impl::service_manager_impl() {
  std::uint64_t timeout = 0;
  // Without a socket the pings would go nowhere and only wake the loop.
  const char* notify_socket = std::getenv("NOTIFY_SOCKET");
  // Keeps the variables: a child process started later is no concern of ours.
  if (notify_socket != nullptr && *notify_socket != '\0' && sd_watchdog_enabled(0, &timeout) > 0 && timeout > 0) {
    m_alive_interval = std::chrono::microseconds(timeout / 2);
  }
}

void service_manager_impl::status(const std::string& _text) {
  sd_notifyf(0, "STATUS=%s", _text.c_str());
}

void service_manager_impl::ready() {
  sd_notify(0, "READY=1");
}

void service_manager_impl::stopping() {
  sd_notify(0, "STOPPING=1");
}

void service_manager_impl::alive() {
  sd_notify(0, "WATCHDOG=1");
}

}  // namespace kavo::svel
