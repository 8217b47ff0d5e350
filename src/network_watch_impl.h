#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include <boost/optional.hpp>

#include "core/logger.h"
#include "core/timer.h"
#include "core/timers_manager.h"
#include "network_watch.h"

namespace kavo::svel {

class network_watch_impl : public network_watch {
 public:
  // The endpoints the warnings name, as configured.
  struct endpoints {
    std::string system_notifications;
    std::string binary_output;
  };

  // _timeout: how long a silence or a run of refusals lasts before it is worth a warning.
  network_watch_impl(libs::core::timers_manager& _timers_manager, const libs::core::component_logger& _logger,
                     std::chrono::seconds _timeout, endpoints _endpoints);

  void command_sent() override;
  void command_refused() override;
  void report_received() override;

 private:
  // A stretch of trouble: from the first event that shows it (a command with
  // no report since, a refusal with no accepted command since) to the first
  // event that ends it. One warning when it has lasted the timeout, and then
  // one line when it ends.
  class episode {
   public:
    // What the episode has come to: how long it has lasted, and how many
    // events showed it meanwhile.
    using on_lasted = std::function<void(std::chrono::seconds _lasted, std::size_t _events)>;
    using on_over = std::function<void(std::chrono::seconds _lasted)>;

    episode(libs::core::timers_manager& _timers_manager, std::chrono::seconds _timeout, const char* _timer_name,
            on_lasted _warn, on_over _recovered);
    episode(const episode&) = delete;
    episode& operator=(const episode&) = delete;

    void shown();
    void ended();

   private:
    struct under_way {
      libs::core::timer::time_point start;
      std::size_t events = 0;
      bool warned = false;
      libs::core::timer::ptr deadline;
    };

    std::chrono::seconds lasted() const;

    libs::core::timers_manager& m_timers_manager;
    std::chrono::seconds m_timeout;
    const char* m_timer_name;
    on_lasted m_warn;
    on_over m_recovered;
    boost::optional<under_way> m_under_way;
  };

  const libs::core::component_logger& m_logger;
  endpoints m_endpoints;
  episode m_silence;
  episode m_refusals;
};

}  // namespace kavo::svel
