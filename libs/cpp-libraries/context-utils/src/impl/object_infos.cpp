/*
 * Defines where each of the six kinds is listed, under which answer name, and how notifications
 * name it; alarm's empty notify name makes context_updater skip it.
 */
#include "impl/object_infos.h"

namespace kavo::libs::context_utils::object_infos {

const object_info zone{object_type::zone, "/api/private/zones/", "zones", "ZONE"};
const object_info trackable_object{object_type::trackable_object, "/api/private/track_obj/", "trackableObjects",
                                   "TRACKABLE_OBJECT"};
const object_info zan_anchor{object_type::zan_anchor, "/api/private/zan_anchors/", "zan_anchors", "ZAN_ANCHOR"};
const object_info sublocation{object_type::sublocation, "/api/private/sublocations/", "sublocations", "SUBLOCATION"};
const object_info alarm{object_type::alarm, "/api/private/alarms/", "alarms", ""};
const object_info node{object_type::node, "/api/private/nodes/", "nodes", "NODE"};

}  // namespace kavo::libs::context_utils::object_infos
