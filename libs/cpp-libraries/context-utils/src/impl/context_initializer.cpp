/*
 * Fetches the context API's object lists over HTTP in two ways. The blocking path,
 * for_each_object_on_server, loops in wait_for_answer until a request succeeds or the events loop
 * stops, calling the injected sleep function between tries. It then parses the body and walks its
 * array through report_taking, which tells the observer whether the load worked. get_objects_async
 * tries once and hands the parsed answer, or none, to its callback. initialize loads four kinds in
 * a fixed order and skips any kind whose creating callback is unset.
 */
#include "impl/context_initializer.h"

#include <thread>
#include <utility>

#include "core/exception.h"
#include "core/json.h"

namespace kavo::libs::context_utils {

namespace {

// A malformed body throws with the parser's message; inside report_taking that becomes a failed
// load.
json_answer parse_answer(const std::string& _body) {
  auto parsed = core::json::try_parse(_body);
  if (!parsed.ok) {
    throw core::exception("parse error: " + parsed.error, CORE_LOCATION);
  }
  return json_answer(std::move(parsed.result));
}

}  // namespace

void context_initializer::sleep_thread(std::chrono::milliseconds _duration) {
  // Resumes for the rest of the time when a signal interrupts it.
  std::this_thread::sleep_for(_duration);
}

context_initializer::context_initializer(core::http::client& _http_client, core::events_loop& _events_loop,
                                         const core::component_logger& _logger, sleep_function _sleep,
                                         activity_observer& _observer)
    : m_http_client(_http_client),
      m_events_loop(_events_loop),
      m_logger(_logger),
      m_sleep(std::move(_sleep)),
      m_observer(_observer) {}

bool context_initializer::for_each_object_on_server(const object_info& _info, const bool_callback& _callback) {
  // Each failed try is reported as a failed load of that kind before the wait.
  const auto body = wait_for_answer(_info.m_rest_endpoint, [&] { m_observer.on_load(_info.m_rest_json_name, false); });
  // Parsing runs inside report_taking, so a malformed answer is reported and then rethrown.
  return report_taking(_info, [&] { return for_each_object(_info, parse_answer(body), _callback); });
}

core::http::client::handle_ptr context_initializer::get_objects_async(const object_info& _info,
                                                                      answer_callback _callback) {
  return m_http_client.perform_async_request(
      core::http::method::get, _info.m_rest_endpoint,
      [this, info = _info, callback = std::move(_callback)](core::http::result _result) {
        // Only the presence of data is checked here, not result.ok().
        if (_result.data()) {
          report_taking(info, [&] {
            callback(parse_answer(*_result.data()));
            return true;
          });
          return;
        }
        log_failure(_result, info.m_rest_endpoint);
        m_observer.on_load(info.m_rest_json_name, false);
        // The failure is reported to the observer before the callback learns of it.
        callback(boost::none);
      });
}

bool context_initializer::for_each_object(const object_info& _info, const json_answer& _answer,
                                          const bool_callback& _callback) const {
  const auto& answer = _answer.get_json();
  // A null answer has no members; any other non-object would make jsoncpp throw its own error.
  const auto& list = answer.isObject() ? answer[_info.m_rest_json_name] : Json::Value::nullSingleton();
  // A missing member reads as null, which fails this test just as a wrong type does.
  if (!list.isArray()) {
    throw core::exception("\"" + _info.m_rest_json_name + "\" is not an array!", CORE_LOCATION);
  }
  for (const auto& object : list) {
    // Stops at the first false; an empty array calls nothing and returns true.
    if (!_callback(json_object(object))) {
      return false;
    }
  }
  return true;
}

json_answer context_initializer::perform_get_request(const std::string& _path) {
  return parse_answer(wait_for_answer(_path, [] {}));
}

std::string context_initializer::wait_for_answer(const std::string& _path,
                                                 const std::function<void()>& _after_failed_try) {
  for (;;) {
    // Checked before each try, so a stopped loop ends the retries at the next pass.
    if (m_events_loop.is_stopped()) {
      throw core::exception("Interrupted", CORE_LOCATION);
    }
    auto result = m_http_client.perform_request(core::http::method::get, _path);
    if (result.ok()) {
      return std::move(result).data().value_or(std::string());
    }
    log_failure(result, _path);
    _after_failed_try();
    m_sleep(s_retry_wait);
  }
}

// Reports exactly once: false and a rethrow on an exception, otherwise true even when _take
// returned false.
bool context_initializer::report_taking(const object_info& _info, const std::function<bool()>& _take) const {
  bool result = false;
  try {
    result = _take();
  } catch (...) {
    m_observer.on_load(_info.m_rest_json_name, false);
    throw;
  }
  m_observer.on_load(_info.m_rest_json_name, true);
  return result;
}

void context_initializer::initialize() {
  load_each(object_infos::trackable_object, m_trackable_object_creating_callback);
  load_each(object_infos::zone, m_zone_creating_callback);
  load_each(object_infos::sublocation, m_sublocation_creating_callback);
  load_each(object_infos::node, m_node_creating_callback);
}

void context_initializer::load_each(const object_info& _info, const callback& _callback) {
  if (!_callback) {
    return;
  }
  // The lambda always returns true, so every object reaches the callback.
  for_each_object_on_server(_info, [&_callback](const json_object& _object) {
    _callback(_object);
    return true;
  });
}

void context_initializer::log_failure(const core::http::result& _result, const std::string& _path) const {
  // -1 and {NONE} stand in when the result has no status code or no error text.
  m_logger.error("Request failed with code: %1%, addr: %2%, response %3%") % _result.status_code().value_or(-1) %
      _path % _result.error().value_or("{NONE}");
}

}  // namespace kavo::libs::context_utils
