/*
 * Implements the anchor's getters and those of its three parts. The anchor's getters read the
 * source JSON by key. The node, position and device_config are read by object_value members whose
 * second type is the matching part, and that part reads its own fields from the sub-object it
 * refers to. Among the parts, only battery is optional.
 */
#include "impl/objects/zan_anchor_impl.h"

namespace kavo::libs::context_utils::objects {

bool zan_anchor_impl::node_impl::get_responsive() const {
  // The node's fields are all required: its getters return plain values.
  return m_responsive.get(m_json_value, "responsive", nullptr);
}

const std::string& zan_anchor_impl::node_impl::get_mac_address() const {
  return m_mac_address.get(m_json_value, "mac_address", nullptr);
}

unsigned int zan_anchor_impl::node_impl::get_node_id() const {
  return m_node_id.get(m_json_value, "node_id", nullptr);
}

int zan_anchor_impl::position_impl::get_x() const {
  return m_x.get(m_json_value, "x", nullptr);
}

int zan_anchor_impl::position_impl::get_y() const {
  return m_y.get(m_json_value, "y", nullptr);
}

int zan_anchor_impl::position_impl::get_z() const {
  return m_z.get(m_json_value, "z", nullptr);
}

boost::optional<bool> zan_anchor_impl::device_config_impl::get_battery() const {
  // The one optional field among the parts, so a device_config may lack battery.
  return m_battery.get(m_json_value, "battery", nullptr);
}

const std::string& zan_anchor_impl::get_uid() const {
  return m_uid.get(m_source.json(), "uid", nullptr);
}

const std::string& zan_anchor_impl::get_name() const {
  // Required here, unlike the sublocation's name.
  return m_name.get(m_source.json(), "name", nullptr);
}

boost::optional<const zan_anchor::node&> zan_anchor_impl::get_node() const {
  // An anchor may lack a node, so the result is empty then.
  return m_node.get(m_source.json(), "node", nullptr);
}

const std::string& zan_anchor_impl::get_sublocation_uid() const {
  return m_sublocation_uid.get(m_source.json(), "sublocation_uid", nullptr);
}

const std::string& zan_anchor_impl::get_project_uid() const {
  return m_project_uid.get(m_source.json(), "project_uid", nullptr);
}

const std::string& zan_anchor_impl::get_company_uid() const {
  return m_company_uid.get(m_source.json(), "company_uid", nullptr);
}

boost::optional<const zan_anchor::position&> zan_anchor_impl::get_position() const {
  return m_position.get(m_source.json(), "position", nullptr);
}

boost::optional<const zan_anchor::device_config&> zan_anchor_impl::get_device_config() const {
  return m_device_config.get(m_source.json(), "device_config", nullptr);
}

timestamp zan_anchor_impl::get_updated_at() const {
  // From a notification its ts and ms, else the listed updated_at.
  return m_source.get_updated_at();
}

}  // namespace kavo::libs::context_utils::objects
