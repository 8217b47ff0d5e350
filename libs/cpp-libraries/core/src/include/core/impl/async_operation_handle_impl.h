#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <tuple>

#include "core/async_operation_handle.h"
#include "core/events_loop.h"

namespace kavo::libs::core {

// The result is produced anywhere (a worker thread, say) and handed to the
// callback on the loop that created the handle.
template <typename... T>
class async_operation_handle_impl : public async_operation_handle<T...>,
                                    public std::enable_shared_from_this<async_operation_handle_impl<T...>> {
  struct badge {};

 public:
  using ptr = std::shared_ptr<async_operation_handle_impl>;
  using start_function = std::function<void(const ptr&, std::weak_ptr<async_operation_handle_impl>)>;
  using typename async_operation_handle<T...>::callback;

  // What a producer on another thread keeps instead of the handle. It never
  // holds the handle itself: were it to, the caller could drop theirs
  // meanwhile, and the handle, with whatever its callback captured, would
  // die on the producer's thread.
  class completion {
   public:
    // Any thread.
    bool is_cancelled() const { return m_handle.expired() || m_owner.expired(); }

    // Any thread. The callback runs on the handle's loop if, by then, the
    // handle still exists and has a callback and the owner still exists.
    void return_result(T... _results) const {
      // Marked before the hand-over: set afterwards, the callback could run
      // on the loop and still see the operation as incomplete.
      m_completed->store(true);
      m_events_loop->post(
          [handle = m_handle, owner = m_owner, results = std::make_shared<std::tuple<T...>>(std::move(_results)...)] {
            // Both are looked at here, on the loop, where the owner and the
            // handle are destroyed: no check can go stale before the call.
            if (owner.expired()) {
              return;
            }
            const auto self = handle.lock();
            if (!self || !self->m_callback) {
              return;
            }
            std::apply([&self](auto&&... _values) { self->m_callback(std::move(_values)...); }, std::move(*results));
          },
          CORE_LOCATION);
    }

   private:
    friend class async_operation_handle_impl;
    completion(events_loop& _events_loop, std::weak_ptr<async_operation_handle_impl> _handle,
               std::weak_ptr<const void> _owner, std::shared_ptr<std::atomic<bool>> _completed)
        : m_events_loop(&_events_loop),
          m_handle(std::move(_handle)),
          m_owner(std::move(_owner)),
          m_completed(std::move(_completed)) {}

    events_loop* m_events_loop;
    std::weak_ptr<async_operation_handle_impl> m_handle;
    std::weak_ptr<const void> m_owner;
    std::shared_ptr<std::atomic<bool>> m_completed;
  };

  static ptr create(events_loop& _events_loop, start_function _start_function) {
    return std::make_shared<async_operation_handle_impl>(badge{}, _events_loop, std::move(_start_function));
  }

  async_operation_handle_impl(badge, events_loop& _events_loop, start_function _start_function)
      : m_events_loop(_events_loop), m_start_function(std::move(_start_function)) {}

  void start() {
    m_completed->store(false);
    m_start_function(this->shared_from_this(), this->weak_from_this());
  }

  bool is_complete() const override { return m_completed->load(); }
  void restart() override { start(); }

  // On the handle's loop, typically inside the start function. Results are
  // dropped once _owner has expired, e.g. because whoever produces them is
  // shutting down.
  completion make_completion(std::weak_ptr<const void> _owner) {
    return completion(m_events_loop, this->weak_from_this(), std::move(_owner), m_completed);
  }

 private:
  events_loop& m_events_loop;
  // Shared with the completions, which set it without holding the handle.
  std::shared_ptr<std::atomic<bool>> m_completed = std::make_shared<std::atomic<bool>>(false);
  start_function m_start_function;
};

}  // namespace kavo::libs::core
