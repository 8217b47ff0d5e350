/*
 * Implements the context synchronizer for ZAN anchors and sublocations only. The create overloads
 * funnel into the one that takes a sleep function and an observer pointer, which builds the
 * implementation with observer_or_ignored(_observer). The implementation owns a component logger,
 * a context updater and a context initializer that share that observer. Notifications go to the
 * updater and initialize goes to the initializer. make_zan_anchors and make_sublocations each
 * build a repository manager wired to the initializer, the updater and the loop's timers, then set
 * its update period. Every other operation throws through not_supported.
 */
#include "impl/context_synchronizer_impl.h"

#include <memory>
#include <utility>

#include "core/exception.h"
#include "impl/ignored_activity.h"
#include "impl/object_infos.h"
#include "impl/objects/sublocation_impl.h"
#include "impl/objects/zan_anchor_impl.h"
#include "impl/objects_repository_manager_impl.h"

namespace kavo::libs::context_utils {

namespace {

// [[noreturn]] lets the bool-returning stubs below end without a return statement; the message
// names the operation.
[[noreturn]] void not_supported(const char* _operation, const core::source_location& _location) {
  throw core::exception(std::string("context_synchronizer: ") + _operation + " is not supported by this build",
                        _location);
}

}  // namespace

context_synchronizer::ptr context_synchronizer::create(core::http::client& _http_client,
                                                       core::events_loop& _events_loop,
                                                       const core::component_logger& _logger) {
  // Forwards with sleep_thread as the wait between blocking tries.
  return create(_http_client, _events_loop, _logger, context_initializer::sleep_thread);
}

context_synchronizer::ptr context_synchronizer::create(core::http::client& _http_client,
                                                       core::events_loop& _events_loop,
                                                       const core::component_logger& _logger,
                                                       activity_observer* _observer) {
  return create(_http_client, _events_loop, _logger, context_initializer::sleep_thread, _observer);
}

context_synchronizer::ptr context_synchronizer::create(core::http::client& _http_client,
                                                       core::events_loop& _events_loop,
                                                       const core::component_logger& _logger, sleep_function _sleep,
                                                       activity_observer* _observer) {
  // observer_or_ignored turns the pointer into the reference that the implementation keeps.
  return std::make_unique<context_synchronizer_impl>(_http_client, _events_loop, _logger, std::move(_sleep),
                                                     observer_or_ignored(_observer));
}

// The initializer is given *m_logger, so m_logger must be declared before m_context_initializer
// for member order to initialize it first; the updater and the initializer share one observer.
context_synchronizer_impl::context_synchronizer_impl(core::http::client& _http_client, core::events_loop& _events_loop,
                                                     const core::component_logger& _logger, sleep_function _sleep,
                                                     activity_observer& _observer)
    : m_events_loop(_events_loop),
      m_logger(_logger.component("context_utils")),
      m_context_updater(_observer),
      m_context_initializer(_http_client, _events_loop, *m_logger, std::move(_sleep), _observer) {}

// Passed unchanged to the updater.
void context_synchronizer_impl::handle_notify(const std::string& _text) {
  m_context_updater.handle_notify(_text);
}

void context_synchronizer_impl::initialize() {
  // Loads only the kinds whose creating callbacks the initializer holds.
  m_context_initializer.initialize();
}

context_synchronizer::zan_anchors_ptr context_synchronizer_impl::make_zan_anchors(
    std::chrono::nanoseconds _update_period) {
  // The manager gets the zan_anchor object info, the shared initializer and updater, and the
  // loop's timers.
  auto manager = std::make_unique<objects_repository_manager_impl<objects::zan_anchor, objects::zan_anchor_impl>>(
      object_infos::zan_anchor, m_context_initializer, m_context_updater, m_events_loop.get_timers());
  // The period is set once the manager exists, before it is handed out.
  manager->set_update_period(_update_period);
  return manager;
}

context_synchronizer::sublocations_ptr context_synchronizer_impl::make_sublocations(
    std::chrono::nanoseconds _update_period) {
  // Same wiring as make_zan_anchors, with the sublocation object info.
  auto manager = std::make_unique<objects_repository_manager_impl<objects::sublocation, objects::sublocation_impl>>(
      object_infos::sublocation, m_context_initializer, m_context_updater, m_events_loop.get_timers());
  manager->set_update_period(_update_period);
  return manager;
}

void context_synchronizer_impl::handle_pos(const std::string&) {
  // CORE_LOCATION here records this function, not its caller.
  not_supported("handle_pos", CORE_LOCATION);
}

void context_synchronizer_impl::make_zones(std::chrono::nanoseconds) {
  not_supported("make_zones", CORE_LOCATION);
}

void context_synchronizer_impl::on_zone_creating(notify_callback) {
  not_supported("on_zone_creating", CORE_LOCATION);
}

void context_synchronizer_impl::on_zone_updating(notify_callback) {
  not_supported("on_zone_updating", CORE_LOCATION);
}

void context_synchronizer_impl::on_zone_deleting(notify_callback) {
  not_supported("on_zone_deleting", CORE_LOCATION);
}

bool context_synchronizer_impl::for_each_zone_on_server(const object_callback&) {
  // No return follows, because not_supported never returns.
  not_supported("for_each_zone_on_server", CORE_LOCATION);
}

void context_synchronizer_impl::make_trackable_objects(std::chrono::nanoseconds) {
  // Trackable objects get no repository in this build; every trackable-object operation below
  // throws the same way.
  not_supported("make_trackable_objects", CORE_LOCATION);
}

void context_synchronizer_impl::on_trackable_object_creating(notify_callback) {
  not_supported("on_trackable_object_creating", CORE_LOCATION);
}

void context_synchronizer_impl::on_trackable_object_updating(notify_callback) {
  not_supported("on_trackable_object_updating", CORE_LOCATION);
}

void context_synchronizer_impl::on_trackable_object_deleting(notify_callback) {
  not_supported("on_trackable_object_deleting", CORE_LOCATION);
}

bool context_synchronizer_impl::for_each_trackable_object_on_server(const object_callback&) {
  not_supported("for_each_trackable_object_on_server", CORE_LOCATION);
}

void context_synchronizer_impl::make_nodes(std::chrono::nanoseconds) {
  // Nodes, alarms and position notifications are unsupported too.
  not_supported("make_nodes", CORE_LOCATION);
}

bool context_synchronizer_impl::for_each_alarm_on_server(const object_callback&) {
  not_supported("for_each_alarm_on_server", CORE_LOCATION);
}

void context_synchronizer_impl::on_pos(notify_callback) {
  not_supported("on_pos", CORE_LOCATION);
}

void context_synchronizer_impl::on_trackable_object_association_creating(notify_callback) {
  not_supported("on_trackable_object_association_creating", CORE_LOCATION);
}

void context_synchronizer_impl::on_trackable_object_association_updating(notify_callback) {
  not_supported("on_trackable_object_association_updating", CORE_LOCATION);
}

void context_synchronizer_impl::on_trackable_object_groups_updating(notify_callback) {
  // The last stub; any caller of these operations must expect a core::exception.
  not_supported("on_trackable_object_groups_updating", CORE_LOCATION);
}

}  // namespace kavo::libs::context_utils
