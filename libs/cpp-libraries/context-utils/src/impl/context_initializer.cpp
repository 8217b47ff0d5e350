#include "impl/context_initializer.h"

#include <thread>
#include <utility>

#include "core/exception.h"
#include "core/json.h"

namespace kavo::libs::context_utils {

namespace {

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
                                         const core::component_logger& _logger, sleep_function _sleep)
    : m_http_client(_http_client), m_events_loop(_events_loop), m_logger(_logger), m_sleep(std::move(_sleep)) {}

bool context_initializer::for_each_object_on_server(const object_info& _info, const bool_callback& _callback) {
  return for_each_object(_info, perform_get_request(_info.m_rest_endpoint), _callback);
}

core::http::client::handle_ptr context_initializer::get_objects_async(const object_info& _info,
                                                                      answer_callback _callback) {
  return m_http_client.perform_async_request(
      core::http::method::get, _info.m_rest_endpoint,
      [this, path = _info.m_rest_endpoint, callback = std::move(_callback)](core::http::result _result) {
        if (_result.data()) {
          callback(parse_answer(*_result.data()));
          return;
        }
        log_failure(_result, path);
        callback(boost::none);
      });
}

bool context_initializer::for_each_object(const object_info& _info, const json_answer& _answer,
                                          const bool_callback& _callback) const {
  const auto& answer = _answer.get_json();
  // A null answer has no members; any other non-object would make jsoncpp throw its own error.
  const auto& list = answer.isObject() ? answer[_info.m_rest_json_name] : Json::Value::nullSingleton();
  if (!list.isArray()) {
    throw core::exception("\"" + _info.m_rest_json_name + "\" is not an array!", CORE_LOCATION);
  }
  for (const auto& object : list) {
    if (!_callback(json_object(object))) {
      return false;
    }
  }
  return true;
}

json_answer context_initializer::perform_get_request(const std::string& _path) {
  for (;;) {
    if (m_events_loop.is_stopped()) {
      throw core::exception("Interrupted", CORE_LOCATION);
    }
    const auto result = m_http_client.perform_request(core::http::method::get, _path);
    if (result.ok()) {
      return parse_answer(result.data().value_or(std::string()));
    }
    log_failure(result, _path);
    m_sleep(s_retry_wait);
  }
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
  for_each_object_on_server(_info, [&_callback](const json_object& _object) {
    _callback(_object);
    return true;
  });
}

void context_initializer::log_failure(const core::http::result& _result, const std::string& _path) const {
  m_logger.error("Request failed with code: %1%, addr: %2%, response %3%") % _result.status_code().value_or(-1) %
      _path % _result.error().value_or("{NONE}");
}

}  // namespace kavo::libs::context_utils
