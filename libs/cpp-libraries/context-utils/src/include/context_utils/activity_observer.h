#pragma once

#include <string>

namespace kavo::libs::context_utils {

// Told of every list load and every change notification of the context
// library, on the events-loop thread, e.g. to count them. It must not throw,
// and must outlive the synchroniser and every manager made by it.
class activity_observer {
 public:
  virtual ~activity_observer() = default;

  // One try at loading the list of a kind: each try of a start-up load (they
  // are retried until one succeeds) and each periodic reload. _kind is the
  // kind's list key in the context API's answers: "sublocations" or
  // "zan_anchors" in this build ("zones", "trackableObjects" and "nodes" only
  // for the initializer's loads, which the service never asks for).
  // _success: the answer came with a 2xx status, was JSON with the list under
  // that key and every object of it was taken. A failed request, another
  // status, an unreadable answer or object are failures. A periodic reload
  // dropped before its answer came (by the next one, or with its manager) is
  // not reported.
  virtual void on_load(const std::string& _kind, bool _success) = 0;

  // One text given to handle_notify, reported before it is applied. _object
  // is its "object" upper-cased ("SUBLOCATION", "ZAN_ANCHOR", ..., or whatever
  // other services put there, e.g. network settings); _action is its "action"
  // lower-cased ("created", "updated", "deleted", or anything else received),
  // empty when an object that the library passes over has none. A text that
  // is thrown back unread (not JSON, no string "object", or no string "action"
  // for an object the library handles) is reported as ("", "").
  virtual void on_notification(const std::string& _object, const std::string& _action) = 0;
};

}  // namespace kavo::libs::context_utils
