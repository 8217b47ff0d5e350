/*
 * Test support for repository observers. item is the smallest stored object, and describe gives
 * the text a log line uses to name an object. event_log is an observer that turns each create,
 * update or delete notification into one formatted string. By default it writes to its own vector.
 * The second constructor points it at a vector the caller owns, so several logs can write into one
 * shared sequence.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "context_utils/objects_repository.h"
#include "context_utils/timestamp.h"

namespace kavo::libs::context_utils::testing {

// The smallest object a repository can hold.
struct item {
  std::string uid;
  std::string text;
  const std::string& get_uid() const { return uid; }
};

inline std::unique_ptr<item> make_item(std::string _uid, std::string _text) {
  return std::make_unique<item>(item{std::move(_uid), std::move(_text)});
}

// An item is named by its uid and its text, so uid "1" with text "x" gives "1 x". Any other type
// falls to the template and is named by get_uid alone.
inline std::string describe(const item& _item) {
  return _item.uid + " " + _item.text;
}

template <typename T>
std::string describe(const T& _object) {
  return _object.get_uid();
}

// Records every event as "<prefix><event> <object> @<milliseconds>", then
// runs on_event with that text while the event is being dispatched.
template <typename T>
class event_log : public objects_repository<T>::observer {
 public:
  event_log() = default;
  event_log(std::string _prefix, std::vector<std::string>& _events) : events(_events), m_prefix(std::move(_prefix)) {}

  void after_creating(const T& _object, timestamp _time) override { record("created", _object, _time); }
  void after_updating(const T& _object, timestamp _time) override { record("updated", _object, _time); }
  void before_deleting(const T& _object, timestamp _time) override { record("deleting", _object, _time); }

 private:
  std::vector<std::string> m_own;

 public:
  std::vector<std::string>& events = m_own;
  std::function<void(const std::string&)> on_event;

 private:
  void record(const char* _event, const T& _object, timestamp _time) {
    const auto text =
        m_prefix + _event + " " + describe(_object) + " @" + std::to_string(_time.get_time_since_epoch().count());
    // The text is pushed before on_event runs, so the hook already finds it at the end of events.
    // With prefix "a:", creating item "1" "x" at 5 ms gives "a:created 1 x @5".
    events.push_back(text);
    if (on_event) {
      on_event(text);
    }
  }

  std::string m_prefix;
};

}  // namespace kavo::libs::context_utils::testing
