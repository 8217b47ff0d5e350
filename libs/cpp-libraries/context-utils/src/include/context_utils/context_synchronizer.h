#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "context_utils/activity_observer.h"
#include "context_utils/json_fwd.h"
#include "context_utils/objects/sublocation.h"
#include "context_utils/objects/zan_anchor.h"
#include "context_utils/objects_repository_manager.h"
#include "core/events_loop.h"
#include "core/http/client.h"
#include "core/logger.h"

namespace kavo::libs::context_utils {

// The way into the context library: loads and follows the object kinds a
// program asks for. This build has ZAN anchors and sublocations; the
// operations for other kinds throw.
class context_synchronizer {
 public:
  using ptr = std::unique_ptr<context_synchronizer>;
  using sublocations_ptr = std::unique_ptr<objects_repository_manager<objects::sublocation>>;
  using zan_anchors_ptr = std::unique_ptr<objects_repository_manager<objects::zan_anchor>>;
  using notify_callback = std::function<void(const json_notify&)>;
  // True asks for the next object.
  using object_callback = std::function<bool(const json_object&)>;
  // Waits between two tries of a start-up load; the thread sleeps by default.
  using sleep_function = std::function<void(std::chrono::milliseconds)>;

  static ptr create(core::http::client& _http_client, core::events_loop& _events_loop,
                    const core::component_logger& _logger);
  // _observer, when not null, is told of every list load and notification;
  // it must outlive the synchroniser and the managers made by it.
  static ptr create(core::http::client& _http_client, core::events_loop& _events_loop,
                    const core::component_logger& _logger, activity_observer* _observer);
  static ptr create(core::http::client& _http_client, core::events_loop& _events_loop,
                    const core::component_logger& _logger, sleep_function _sleep,
                    activity_observer* _observer = nullptr);

  virtual ~context_synchronizer() = default;
  // A change notification's text, as received.
  virtual void handle_notify(const std::string& _text) = 0;
  virtual void initialize() = 0;
  virtual void handle_pos(const std::string& _text) = 0;
  virtual void make_zones(std::chrono::nanoseconds _update_period) = 0;
  virtual void on_zone_creating(notify_callback _callback) = 0;
  virtual void on_zone_updating(notify_callback _callback) = 0;
  virtual void on_zone_deleting(notify_callback _callback) = 0;
  virtual bool for_each_zone_on_server(const object_callback& _callback) = 0;
  virtual void make_trackable_objects(std::chrono::nanoseconds _update_period) = 0;
  virtual void on_trackable_object_creating(notify_callback _callback) = 0;
  virtual void on_trackable_object_updating(notify_callback _callback) = 0;
  virtual void on_trackable_object_deleting(notify_callback _callback) = 0;
  virtual bool for_each_trackable_object_on_server(const object_callback& _callback) = 0;
  // Block until the context API has listed the kind.
  virtual zan_anchors_ptr make_zan_anchors(std::chrono::nanoseconds _update_period) = 0;
  virtual sublocations_ptr make_sublocations(std::chrono::nanoseconds _update_period) = 0;
  virtual void make_nodes(std::chrono::nanoseconds _update_period) = 0;
  virtual bool for_each_alarm_on_server(const object_callback& _callback) = 0;
  virtual void on_pos(notify_callback _callback) = 0;
  virtual void on_trackable_object_association_creating(notify_callback _callback) = 0;
  virtual void on_trackable_object_association_updating(notify_callback _callback) = 0;
  virtual void on_trackable_object_groups_updating(notify_callback _callback) = 0;
};

}  // namespace kavo::libs::context_utils
