#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <boost/range/adaptor/transformed.hpp>
#include <boost/range/any_range.hpp>

#include "context_utils/timestamp.h"
#include "core/exception.h"

namespace kavo::libs::context_utils {

// The objects of one kind by uid, and the observers told of every change.
// Observers may change the repository from inside an event: a removal of
// the object whose event is being sent waits until every observer has it.
template <typename T>
class objects_repository {
 public:
  using storage_type = std::unique_ptr<T>;

  class abstract_object_holder {
   public:
    explicit abstract_object_holder(storage_type _object) : m_object(std::move(_object)) {}
    const T& get_object() const { return *m_object; }
    T& get_object() { return *m_object; }

   private:
    friend class objects_repository;
    storage_type m_object;
    bool m_dispatching_events = false;
    boost::optional<timestamp> m_should_be_deleted;
    // Objects replaced while an event for them was being sent: observers
    // still to be called hold them until the event is over.
    std::vector<storage_type> m_replaced;
  };

  class observer {
   public:
    virtual ~observer() = default;
    virtual void after_creating(const T& _object, timestamp _time) = 0;
    virtual void after_updating(const T& _object, timestamp _time) = 0;
    virtual void before_deleting(const T& _object, timestamp _time) = 0;
  };

  using observers = std::vector<std::reference_wrapper<observer>>;

  // Unsubscribes when destroyed; a moved-from handle does nothing.
  class subscription_handle {
   public:
    subscription_handle(observers& _observers, observer& _observer) : m_observers(_observers), m_observer(_observer) {}
    subscription_handle(subscription_handle&& _other) noexcept
        : m_observers(std::exchange(_other.m_observers, boost::none)), m_observer(_other.m_observer) {}
    subscription_handle& operator=(subscription_handle&& _other) noexcept {
      if (this != &_other) {
        unsubscribe();
        m_observers = std::exchange(_other.m_observers, boost::none);
        m_observer = _other.m_observer;
      }
      return *this;
    }
    subscription_handle(const subscription_handle&) = delete;
    subscription_handle& operator=(const subscription_handle&) = delete;
    ~subscription_handle() { unsubscribe(); }

   private:
    void unsubscribe() {
      if (!m_observers) {
        return;
      }
      auto& entries = *m_observers;
      observer* const unsubscribed = &m_observer.get();
      entries.erase(std::remove_if(entries.begin(), entries.end(),
                                   [unsubscribed](const observer& _entry) { return &_entry == unsubscribed; }),
                    entries.end());
      m_observers = boost::none;
    }

    boost::optional<observers&> m_observers;
    std::reference_wrapper<observer> m_observer;
  };

 private:
  using map = std::map<std::string, abstract_object_holder, std::less<>>;

  struct object_of {
    const T& operator()(const typename map::value_type& _entry) const { return _entry.second.get_object(); }
  };

 public:
  // False stops the walk.
  using callback = std::function<bool(const T&)>;
  using range = boost::any_range<const T, boost::bidirectional_traversal_tag, const T&, std::ptrdiff_t>;

  // Write access to one object; while it lives, a removal of the object waits.
  class writable_object {
   public:
    writable_object(objects_repository& _repository, typename map::iterator _entry, timestamp _time)
        : m_repository(&_repository),
          m_entry(_entry),
          m_time(_time),
          m_outermost(!_entry->second.m_dispatching_events) {
      m_entry->second.m_dispatching_events = true;
    }
    writable_object(writable_object&& _other) noexcept
        : m_repository(std::exchange(_other.m_repository, nullptr)),
          m_entry(_other.m_entry),
          m_time(_other.m_time),
          m_outermost(_other.m_outermost) {}
    writable_object(const writable_object&) = delete;
    writable_object& operator=(const writable_object&) = delete;
    writable_object& operator=(writable_object&&) = delete;
    // Without commit() a removal asked for meanwhile stays pending until the object's next event.
    ~writable_object() {
      if (m_repository != nullptr && m_outermost) {
        m_entry->second.m_dispatching_events = false;
      }
    }

    T& get() { return m_entry->second.get_object(); }
    // Tells the observers of the change, with the time given to try_get, and
    // then makes a removal that was asked for meanwhile.
    void commit() {
      auto* repository = std::exchange(m_repository, nullptr);
      m_entry->second.m_dispatching_events = !m_outermost;
      repository->notify(m_entry, &observer::after_updating, m_time);
    }

   private:
    objects_repository* m_repository;
    typename map::iterator m_entry;
    timestamp m_time;
    bool m_outermost;
  };

  objects_repository() = default;
  // Subscription handles point at the observers inside.
  objects_repository(const objects_repository&) = delete;
  objects_repository& operator=(const objects_repository&) = delete;

  // Observers of a repository that they may only read subscribe all the same.
  subscription_handle subscribe(observer& _observer) const {
    m_observers.push_back(_observer);
    return subscription_handle(m_observers, _observer);
  }

  // Keeps the object passed in, whatever its time: after_creating for a new
  // uid, after_updating for a known one.
  void update_or_add(storage_type _object, timestamp _time) {
    const std::string& uid = _object->get_uid();
    auto entry = m_objects.find(uid);
    if (entry == m_objects.end()) {
      entry = m_objects.emplace(uid, abstract_object_holder(std::move(_object))).first;
      notify(entry, &observer::after_creating, _time);
      return;
    }
    auto& holder = entry->second;
    if (holder.m_dispatching_events) {
      holder.m_replaced.push_back(std::move(holder.m_object));
    }
    holder.m_object = std::move(_object);
    notify(entry, &observer::after_updating, _time);
  }

  // Nothing happens for an unknown uid.
  void remove(const std::string& _uid, timestamp _time) {
    const auto entry = m_objects.find(_uid);
    if (entry == m_objects.end()) {
      return;
    }
    if (entry->second.m_dispatching_events) {
      entry->second.m_should_be_deleted = _time;
      return;
    }
    erase(entry, _time);
  }

  // In ascending uid order. The callback may change the repository.
  bool for_each(const callback& _callback) const {
    for (auto entry = m_objects.begin(); entry != m_objects.end();) {
      const std::string uid = entry->first;
      if (!_callback(entry->second.get_object())) {
        return false;
      }
      entry = m_objects.upper_bound(uid);
    }
    return true;
  }

  const T& get(std::string_view _uid) const {
    const auto object = try_get(_uid);
    if (!object) {
      throw core::exception("object '" + std::string(_uid) + "' is not found", CORE_LOCATION);
    }
    return *object;
  }
  boost::optional<const T&> try_get(std::string_view _uid) const {
    const auto entry = m_objects.find(_uid);
    if (entry == m_objects.end()) {
      return boost::none;
    }
    return entry->second.get_object();
  }
  boost::optional<writable_object> try_get(std::string_view _uid, timestamp _time) {
    const auto entry = m_objects.find(_uid);
    if (entry == m_objects.end()) {
      return boost::none;
    }
    return writable_object(*this, entry, _time);
  }
  bool is_exists(std::string_view _uid) const { return m_objects.find(_uid) != m_objects.end(); }
  range get_range() const { return m_objects | boost::adaptors::transformed(object_of()); }
  // Throws for a uid that is already held.
  const T& add(storage_type _object, timestamp _time) {
    const std::string& uid = _object->get_uid();
    if (is_exists(uid)) {
      throw core::exception("object '" + uid + "' already exists", CORE_LOCATION);
    }
    const auto entry = m_objects.emplace(uid, abstract_object_holder(std::move(_object))).first;
    notify(entry, &observer::after_creating, _time);
    return entry->second.get_object();
  }

 private:
  using event = void (observer::*)(const T&, timestamp);

  // Observers subscribing or unsubscribing meanwhile are taken into account.
  void send(const T& _object, event _event, timestamp _time) {
    for (std::size_t i = 0; i < m_observers.size(); ++i) {
      (m_observers[i].get().*_event)(_object, _time);
    }
  }

  // An observer's exception skips the observers after it; a removal asked
  // for before it is made all the same.
  void notify(typename map::iterator _entry, event _event, timestamp _time) {
    auto& holder = _entry->second;
    const bool outermost = !holder.m_dispatching_events;
    holder.m_dispatching_events = true;
    const auto finish = [&] {
      if (!outermost) {
        return;
      }
      holder.m_dispatching_events = false;
      holder.m_replaced.clear();
      if (const auto deferred = std::exchange(holder.m_should_be_deleted, boost::none)) {
        erase(_entry, *deferred);
      }
    };
    try {
      send(holder.get_object(), _event, _time);
    } catch (...) {
      finish();
      throw;
    }
    finish();
  }

  // A removal asked for by an observer meanwhile is this one. An observer's
  // exception leaves the object in place.
  void erase(typename map::iterator _entry, timestamp _time) {
    auto& holder = _entry->second;
    holder.m_dispatching_events = true;
    try {
      send(holder.get_object(), &observer::before_deleting, _time);
    } catch (...) {
      holder.m_dispatching_events = false;
      holder.m_should_be_deleted = boost::none;
      throw;
    }
    m_objects.erase(_entry);
  }

  map m_objects;
  mutable observers m_observers;
};

}  // namespace kavo::libs::context_utils
