/*
 * Wires the service context to a context synchroniser. The constructor builds the synchroniser
 * over the HTTP client and events loop and forwards every "notify" message text to it. It then
 * asks the synchroniser for the sublocation and ZAN anchor managers, hands both to the writable
 * context, and only then calls initialize. The nested counted_activity turns the synchroniser's
 * load and notification reports into metrics, folding labels outside a fixed set into a few fixed
 * values.
 */
#include "internal_storage/context_updater.h"

#include <chrono>
#include <set>
#include <string>
#include <utility>

namespace kavo::svel {

namespace {
// Passed to both manager factories below.
constexpr std::chrono::hours reload_period{3};
}

context_updater::context_updater(context::writable_context& _context, libs::core::http::client& _http_client,
                                 libs::core::message_stream& _message_stream, libs::core::events_loop& _events_loop,
                                 const libs::core::component_logger& _logger)
    : context_updater(_context, _http_client, _message_stream, _events_loop, _logger, nullptr) {}

// Member order matters here: m_activity is built before the synchroniser receives its address, and
// m_synchronizer is built before the subscription whose handler calls it. An empty _sleep selects
// the create overload without one, as the shorter constructor does by passing nullptr.
context_updater::context_updater(context::writable_context& _context, libs::core::http::client& _http_client,
                                 libs::core::message_stream& _message_stream, libs::core::events_loop& _events_loop,
                                 const libs::core::component_logger& _logger,
                                 libs::context_utils::context_synchronizer::sleep_function _sleep, metrics& _metrics)
    : m_activity(_metrics),
      m_synchronizer(
          _sleep ? libs::context_utils::context_synchronizer::create(_http_client, _events_loop, _logger,
                                                                     std::move(_sleep), &m_activity)
                 : libs::context_utils::context_synchronizer::create(_http_client, _events_loop, _logger, &m_activity)),
      m_notify_subscription(_message_stream.subscribe(
          "notify", [this](boost::string_view _text) { m_synchronizer->handle_notify(std::string(_text)); })),
      m_context(_context),
      m_logger(_logger) {
  // The managers refer into m_synchronizer, which goes if this constructor
  // throws: the context gets them only once both have been made.
  auto sublocations = m_synchronizer->make_sublocations(reload_period);
  auto zan_anchors = m_synchronizer->make_zan_anchors(reload_period);
  m_context.set_sublocations(std::move(sublocations));
  m_context.set_zan_anchors(std::move(zan_anchors));
  m_synchronizer->initialize();
}

void context_updater::counted_activity::on_notification(const std::string& _object, const std::string& _action) {
  // Labels from a fixed set: the texts come from the network as they were sent.
  static const std::set<std::string> objects = {"SUBLOCATION", "ZAN_ANCHOR", "NWK_SETTINGS"};
  static const std::set<std::string> actions = {"created", "updated", "deleted"};
  // Example: object "" gives "unreadable", "SUBLOCATION" stays, "AREA" gives "other"; action ""
  // gives "none".
  const auto object = _object.empty() ? "unreadable" : objects.count(_object) != 0 ? _object : "other";
  const auto action = _action.empty() ? "none" : actions.count(_action) != 0 ? _action : "other";
  m_metrics.notification(object, action);
}

// No notification may reach the synchroniser while it goes.
context_updater::~context_updater() {
  m_notify_subscription.reset();
}

}  // namespace kavo::svel
