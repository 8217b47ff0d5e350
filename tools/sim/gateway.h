#pragma once

#include <memory>
#include <string>

#include <boost/utility/string_view.hpp>

#include "core/logger.h"
#include "core/timers_manager.h"
#include "core/zmq/manager.h"
#include "notification_publisher.h"
#include "radio_model.h"
#include "summary.h"
#include "world.h"
#include "zan_protocol.h"

namespace kavo::svel::sim {

// The gateway and the anchors behind it: takes "#zan " commands from the
// binary-output endpoint and lets the simulated anchors answer them.
//
// A multicast is answered with one "raw_msg" by every named responder that
// hears the multicaster; a parameter request with one "param_p" holding the
// asked anchor's neighbour table: every anchor that it hears, with LQI and
// the seconds since it was last heard. Silent anchors neither transmit nor
// answer. Battery anchors sleep outside their project's service mode: they
// then neither multicast nor answer multicasts, but their neighbour tables
// can still be read and they still appear in others' tables. Each answer may
// be lost on the way back (the scenario's loss share).
class gateway {
 public:
  using ptr = std::unique_ptr<gateway>;
  virtual ~gateway() = default;
};

class gateway_impl : public gateway {
 public:
  // Binds a PULL socket on the endpoint.
  gateway_impl(libs::core::zmq::manager& _zmq, const std::string& _endpoint, world& _world, radio_model& _radio,
               notification_publisher& _publisher, libs::core::timers_manager& _timers,
               const libs::core::component_logger& _logger, counters& _counters);

 private:
  void on_command(boost::string_view _text);
  void answer_multicast(const zan_command& _command);
  void answer_parameter_request(const zan_command& _command);
  // The anchor a command is addressed to; logs and counts a refusal when there is none.
  const anchor* addressee(const zan_command& _command, const char* _what);
  bool awake(const anchor& _anchor, libs::core::timestamp _now) const;

  world& m_world;
  radio_model& m_radio;
  notification_publisher& m_publisher;
  libs::core::timers_manager& m_timers;
  libs::core::component_logger::ptr m_logger;
  counters& m_counters;
  libs::core::zmq::socket::ptr m_socket;
};

}  // namespace kavo::svel::sim
