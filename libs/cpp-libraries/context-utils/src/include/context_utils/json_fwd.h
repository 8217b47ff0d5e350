#pragma once

// The JSON wrappers by name only, for interfaces that pass them along.
namespace kavo::libs::context_utils {

template <typename Tag>
class json_template;

struct _json_answer_tag;
struct _json_notify_tag;
struct _json_object_tag;

// The parsed body of a context API answer.
using json_answer = json_template<_json_answer_tag>;
// One parsed change notification.
using json_notify = json_template<_json_notify_tag>;
// One object of the list of an answer.
using json_object = json_template<_json_object_tag>;

}  // namespace kavo::libs::context_utils
