/*
 * Formats each notification as "#", the topic, a space and the JSON text, and hands the frame to
 * try_send on the bound PUB socket. For example, topic "notify" with body {"a":1} becomes #notify
 * {"a":1}. Only "notify" frames that were accepted count toward notifications_sent. Every frame is
 * logged at debug level as published or dropped.
 */
#include "notification_publisher.h"

#include "core/json.h"

namespace kavo::svel::sim {

notification_publisher_impl::notification_publisher_impl(libs::core::zmq::manager& _zmq, const std::string& _endpoint,
                                                         const libs::core::component_logger& _logger,
                                                         counters& _counters)
    : m_logger(_logger.component("publisher")),
      m_counters(_counters),
      m_socket(_zmq.bind(libs::core::zmq::socket::type::pub, _endpoint)) {
  m_logger->info("notifications published on %1%") % _endpoint;
}

bool notification_publisher_impl::publish(boost::string_view _topic, const Json::Value& _body) {
  std::string frame = "#";
  frame.append(_topic.data(), _topic.size());
  frame += ' ';
  frame += libs::core::json::to_string(_body);
  const bool sent = m_socket->try_send(libs::core::zmq::message(frame));
  // The gateway tallies raw_msg and param_p answers itself, so only "notify" is counted here.
  if (sent && _topic == "notify") {
    ++m_counters.notifications_sent;
  }
  m_logger->debug("%1% %2%") % (sent ? "published" : "dropped") % frame;
  return sent;
}

}  // namespace kavo::svel::sim
