/*
 * Implements context_synchronizer over two parts: a context_updater that routes notification texts
 * to callbacks, and a context_initializer that lists objects from the context API. The constructor
 * takes an HTTP client, an events loop, a logger, a sleep function and an activity observer. The
 * repositories it makes, of zan anchors and of sublocations, take their refresh period as
 * nanoseconds. The overrides declared after the comment on kinds cover zones, trackable objects,
 * nodes, alarms, positions and associations.
 */
#pragma once

#include <chrono>
#include <string>

#include "context_utils/context_synchronizer.h"
#include "impl/context_initializer.h"
#include "impl/context_updater.h"

namespace kavo::libs::context_utils {

class context_synchronizer_impl : public context_synchronizer {
 public:
  context_synchronizer_impl(core::http::client& _http_client, core::events_loop& _events_loop,
                            const core::component_logger& _logger, sleep_function _sleep, activity_observer& _observer);

  void handle_notify(const std::string& _text) override;
  void initialize() override;
  zan_anchors_ptr make_zan_anchors(std::chrono::nanoseconds _update_period) override;
  sublocations_ptr make_sublocations(std::chrono::nanoseconds _update_period) override;

  // Kinds that this build does not have.
  void handle_pos(const std::string& _text) override;
  void make_zones(std::chrono::nanoseconds _update_period) override;
  void on_zone_creating(notify_callback _callback) override;
  void on_zone_updating(notify_callback _callback) override;
  void on_zone_deleting(notify_callback _callback) override;
  bool for_each_zone_on_server(const object_callback& _callback) override;
  void make_trackable_objects(std::chrono::nanoseconds _update_period) override;
  void on_trackable_object_creating(notify_callback _callback) override;
  void on_trackable_object_updating(notify_callback _callback) override;
  void on_trackable_object_deleting(notify_callback _callback) override;
  bool for_each_trackable_object_on_server(const object_callback& _callback) override;
  void make_nodes(std::chrono::nanoseconds _update_period) override;
  bool for_each_alarm_on_server(const object_callback& _callback) override;
  void on_pos(notify_callback _callback) override;
  void on_trackable_object_association_creating(notify_callback _callback) override;
  void on_trackable_object_association_updating(notify_callback _callback) override;
  void on_trackable_object_groups_updating(notify_callback _callback) override;

 private:
  core::events_loop& m_events_loop;
  core::component_logger::ptr m_logger;
  // Declared before m_context_initializer, so it is constructed first and destroyed after it.
  context_updater m_context_updater;
  context_initializer m_context_initializer;
};

}  // namespace kavo::libs::context_utils
