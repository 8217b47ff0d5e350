/*
 * Declares a zan anchor read from a listed object or a notification, with node, position and
 * device_config parts. Each part keeps a reference to a sub-object of the anchor's JSON rather
 * than a copy. A copied anchor therefore builds its own object_source and starts with no parts
 * read, and assignment is deleted. Every getter goes through a lazy_value member keyed by the
 * field's name.
 */
#pragma once

#include <string>

#include <json/value.h>

#include "context_utils/lazy_value.h"
#include "context_utils/objects/zan_anchor.h"
#include "impl/json_value.h"
#include "impl/objects/object_source.h"

namespace kavo::libs::context_utils::objects {

class zan_anchor_impl : public zan_anchor {
 public:
  // Each part reads a sub-object of the anchor's JSON in place.
  class node_impl : public node {
   public:
    // Keeps a reference to the sub-object, not a copy.
    explicit node_impl(const Json::Value& _json_value) : m_json_value(_json_value) {}
    bool get_responsive() const override;
    const std::string& get_mac_address() const override;
    unsigned int get_node_id() const override;

   private:
    // Points into the JSON of the anchor that built this part.
    const Json::Value& m_json_value;
    lazy_value<bool_value> m_responsive;
    lazy_value<string_value> m_mac_address;
    lazy_value<uint_value> m_node_id;
  };

  class position_impl : public position {
   public:
    explicit position_impl(const Json::Value& _json_value) : m_json_value(_json_value) {}
    int get_x() const override;
    int get_y() const override;
    int get_z() const override;

   private:
    const Json::Value& m_json_value;
    lazy_value<numeric_value> m_x;
    lazy_value<numeric_value> m_y;
    lazy_value<numeric_value> m_z;
  };

  class device_config_impl : public device_config {
   public:
    explicit device_config_impl(const Json::Value& _json_value) : m_json_value(_json_value) {}
    boost::optional<bool> get_battery() const override;

   private:
    const Json::Value& m_json_value;
    lazy_value<optional_value<bool_value>> m_battery;
  };

  explicit zan_anchor_impl(const json_object& _object) : m_source(_object) {}
  explicit zan_anchor_impl(const json_notify& _notify) : m_source(_notify) {}
  // The parts read so far point into the other anchor's JSON: the copy reads its own anew.
  zan_anchor_impl(const zan_anchor_impl& _other) : m_source(_other.m_source) {}
  // Assigning would leave parts read so far pointing into the other anchor's JSON.
  zan_anchor_impl& operator=(const zan_anchor_impl&) = delete;

  const std::string& get_uid() const override;
  const std::string& get_name() const override;
  boost::optional<const node&> get_node() const override;
  const std::string& get_sublocation_uid() const override;
  const std::string& get_project_uid() const override;
  const std::string& get_company_uid() const override;
  boost::optional<const position&> get_position() const override;
  boost::optional<const device_config&> get_device_config() const override;
  timestamp get_updated_at() const override;

 private:
  lazy_value<string_value> m_uid;
  lazy_value<string_value> m_name;
  // Optional, since an anchor may come without a node.
  lazy_value<optional_value<object_value<node, node_impl>>> m_node;
  lazy_value<string_value> m_sublocation_uid;
  lazy_value<string_value> m_project_uid;
  lazy_value<string_value> m_company_uid;
  lazy_value<optional_value<object_value<position, position_impl>>> m_position;
  lazy_value<optional_value<object_value<device_config, device_config_impl>>> m_device_config;
  // Holds the JSON that every getter and every part reads.
  object_source m_source;
};

}  // namespace kavo::libs::context_utils::objects
