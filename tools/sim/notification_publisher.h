#pragma once

#include <memory>
#include <string>

#include <json/value.h>
#include <boost/utility/string_view.hpp>

#include "core/logger.h"
#include "core/zmq/manager.h"
#include "summary.h"

namespace kavo::svel::sim {

// The system-notifications publisher: one frame per notification, "#", the
// topic, a blank, then the compact JSON document.
class notification_publisher {
 public:
  using ptr = std::unique_ptr<notification_publisher>;

  virtual ~notification_publisher() = default;
  // False when the frame could not be queued (it is dropped, as a PUB socket drops it).
  virtual bool publish(boost::string_view _topic, const Json::Value& _body) = 0;
};

class notification_publisher_impl : public notification_publisher {
 public:
  // Binds a PUB socket on the endpoint.
  notification_publisher_impl(libs::core::zmq::manager& _zmq, const std::string& _endpoint,
                              const libs::core::component_logger& _logger, counters& _counters);

  bool publish(boost::string_view _topic, const Json::Value& _body) override;

 private:
  libs::core::component_logger::ptr m_logger;
  counters& m_counters;
  libs::core::zmq::socket::ptr m_socket;
};

}  // namespace kavo::svel::sim
