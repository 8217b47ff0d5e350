#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/optional.hpp>

#include "context_utils/activity_observer.h"
#include "context_utils/context_synchronizer.h"
#include "core/events_loop.h"
#include "core/http/client.h"
#include "core/logger.h"
#include "impl/ignored_activity.h"
#include "impl/json_value.h"
#include "impl/object_infos.h"

namespace kavo::libs::context_utils {

// Fetches the lists of the context API: blocking, retried until they come,
// at start-up; asynchronously, tried once, for the periodic reloads. Each try
// of a kind's list is reported to the activity observer.
class context_initializer {
 public:
  using callback = std::function<void(const json_object&)>;
  // True asks for the next object.
  using bool_callback = std::function<bool(const json_object&)>;
  // Empty when the request failed.
  using answer_callback = std::function<void(boost::optional<json_answer>)>;
  // Waits between two tries of a blocking request; the thread sleeps in the service.
  using sleep_function = context_synchronizer::sleep_function;

  static constexpr std::chrono::seconds s_retry_wait{5};
  static void sleep_thread(std::chrono::milliseconds _duration);

  context_initializer(core::http::client& _http_client, core::events_loop& _events_loop,
                      const core::component_logger& _logger, sleep_function _sleep = sleep_thread,
                      activity_observer& _observer = ignored_activity());
  context_initializer(const context_initializer&) = delete;
  context_initializer& operator=(const context_initializer&) = delete;

  // Blocking.
  bool for_each_object_on_server(const object_info& _info, const bool_callback& _callback);
  core::http::client::handle_ptr get_objects_async(const object_info& _info, answer_callback _callback);
  // False when the callback asked to stop.
  bool for_each_object(const object_info& _info, const json_answer& _answer, const bool_callback& _callback) const;
  // Retries every s_retry_wait until a 2xx answer; only a stopped loop ends that.
  json_answer perform_get_request(const std::string& _path);

  // Loads every kind whose creating callback is set.
  void initialize();
  void on_zone_creating(callback _callback) { m_zone_creating_callback = std::move(_callback); }
  void on_trackable_object_creating(callback _callback) { m_trackable_object_creating_callback = std::move(_callback); }
  void on_sublocation_creating(callback _callback) { m_sublocation_creating_callback = std::move(_callback); }
  void on_node_creating(callback _callback) { m_node_creating_callback = std::move(_callback); }

 private:
  // The body of the first 2xx answer; _after_failed_try runs after each other one.
  std::string wait_for_answer(const std::string& _path, const std::function<void()>& _after_failed_try);
  // Runs _take over an answer that came and reports the load: failed when _take throws.
  bool report_taking(const object_info& _info, const std::function<bool()>& _take) const;
  void log_failure(const core::http::result& _result, const std::string& _path) const;
  void load_each(const object_info& _info, const callback& _callback);

  core::http::client& m_http_client;
  core::events_loop& m_events_loop;
  const core::component_logger& m_logger;
  callback m_zone_creating_callback;
  callback m_trackable_object_creating_callback;
  callback m_sublocation_creating_callback;
  callback m_node_creating_callback;
  sleep_function m_sleep;
  activity_observer& m_observer;
};

}  // namespace kavo::libs::context_utils
