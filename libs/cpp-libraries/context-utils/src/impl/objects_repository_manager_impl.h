/*
 * Keeps a repository of one kind of context object current. The constructor fills m_objects from a
 * blocking listing. It then registers creating, updating and deleting callbacks with the
 * context_updater and starts a periodic timer that reloads the list asynchronously. Notifications
 * store objects under their own update time. A reload stamps every listed object with the current
 * time and removes held objects the list lacks. The m_alive token makes callbacks left in the
 * updater do nothing once the manager is destroyed.
 */
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "context_utils/objects_repository_manager.h"
#include "core/http/client.h"
#include "core/periodic_timer.h"
#include "core/timers_manager.h"
#include "impl/context_initializer.h"
#include "impl/context_updater.h"
#include "impl/json_value.h"
#include "impl/object_infos.h"

namespace kavo::libs::context_utils {

template <typename T, typename Impl>
class objects_repository_manager_impl : public objects_repository_manager<T> {
 public:
  using objects = typename objects_repository_manager<T>::objects;
  using object_implementation = Impl;

  // 1800 seconds, half an hour, between reloads until set_update_period resets the timer.
  static constexpr std::chrono::seconds s_default_update_period{1800};

  // Blocks until the context API has listed the kind (see context_initializer).
  objects_repository_manager_impl(const object_info& _info, context_initializer& _context_initializer,
                                  context_updater& _context_updater, core::timers_manager& _timers_manager)
      : m_info(_info), m_context_initializer(_context_initializer), m_timers_manager(_timers_manager) {
    _context_initializer.for_each_object_on_server(m_info, [this](const json_object& _object) {
      auto object = std::make_unique<Impl>(_object);
      // Read before the pointer is moved away in the next call.
      const auto updated_at = object->get_updated_at();
      m_objects.update_or_add(std::move(object), updated_at);
      return true;
    });

    // The updater keeps these after the manager is gone; the token tells them so.
    std::weak_ptr<const bool> alive = m_alive;
    // Creating and updating share one handler: both go through update_or_add with the
    // notification's time.
    const auto add = [this, alive](const json_notify& _notify) {
      // Expires when m_alive, its only owner, is destroyed with the manager.
      if (alive.expired()) {
        return;
      }
      auto object = std::make_unique<Impl>(_notify);
      const auto updated_at = object->get_updated_at();
      m_objects.update_or_add(std::move(object), updated_at);
    };
    _context_updater.on_creating(m_info, add);
    _context_updater.on_updating(m_info, add);
    _context_updater.on_deleting(m_info, [this, alive](const json_notify& _notify) {
      if (alive.expired()) {
        return;
      }
      // Built only to read the uid and update time of the object to remove.
      const Impl object(_notify);
      m_objects.remove(object.get_uid(), object.get_updated_at());
    });

    m_timer = m_timers_manager.create_periodic_timer(s_default_update_period, "context_utils: zones updater",
                                                     [this](core::timer::time_point) { reload(); });
  }

  const objects& get_objects() const override { return m_objects; }
  void disable_timer() override { m_timer->stop(); }
  void set_update_period(std::chrono::nanoseconds _period) override { m_timer->reset(_period); }

 private:
  // A reload still in flight is dropped: its answer is older than the one asked for now.
  void reload() {
    m_request = m_context_initializer.get_objects_async(
        m_info, [this](boost::optional<json_answer> _answer) { apply(_answer); });
  }

  // Every listed object is reported again; held objects the list lacks are
  // removed. An object that cannot be read ends the reload before any removal.
  void apply(const boost::optional<json_answer>& _answer) {
    // An empty answer leaves every held object as it is.
    if (!_answer) {
      return;
    }
    // One time for the whole reload, so each update and removal in it carries the same stamp.
    const auto now = m_timers_manager.current_timestamp();
    // The transparent comparator lets find take the uid without building a new key.
    std::set<std::string, std::less<>> seen;
    m_context_initializer.for_each_object(m_info, *_answer, [&](const json_object& _object) {
      auto object = std::make_unique<Impl>(_object);
      seen.insert(object->get_uid());
      m_objects.update_or_add(std::move(object), now);
      return true;
    });
    // Uids are collected first and removed afterwards, so m_objects does not change while for_each
    // walks it. Example: held a, b, c and listed a, c, so only b is removed.
    std::vector<std::string> gone;
    m_objects.for_each([&](const T& _object) {
      if (seen.find(_object.get_uid()) == seen.end()) {
        gone.push_back(_object.get_uid());
      }
      return true;
    });
    for (const auto& uid : gone) {
      m_objects.remove(uid, now);
    }
  }

  object_info m_info;
  context_initializer& m_context_initializer;
  core::timers_manager& m_timers_manager;
  std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
  objects m_objects;
  core::periodic_timer::ptr m_timer;
  core::http::client::handle_ptr m_request;
};

}  // namespace kavo::libs::context_utils
