#pragma once

#include <string>

#include <boost/optional.hpp>

#include "context_utils/timestamp.h"

namespace kavo::libs::context_utils::objects {

// A fixed radio anchor of the context. Getters of required fields throw
// while the field is missing or mistyped; optional ones give empty.
class zan_anchor {
 public:
  // The anchor's radio node.
  class node {
   public:
    virtual ~node() = default;
    virtual bool get_responsive() const = 0;
    virtual const std::string& get_mac_address() const = 0;
    virtual unsigned int get_node_id() const = 0;
  };

  // Integer coordinates; a fraction in the JSON is dropped.
  class position {
   public:
    virtual ~position() = default;
    virtual int get_x() const = 0;
    virtual int get_y() const = 0;
    virtual int get_z() const = 0;
  };

  class device_config {
   public:
    virtual ~device_config() = default;
    virtual boost::optional<bool> get_battery() const = 0;
  };

  virtual ~zan_anchor() = default;
  virtual const std::string& get_uid() const = 0;
  virtual const std::string& get_name() const = 0;
  virtual boost::optional<const node&> get_node() const = 0;
  virtual const std::string& get_sublocation_uid() const = 0;
  virtual const std::string& get_project_uid() const = 0;
  virtual const std::string& get_company_uid() const = 0;
  virtual boost::optional<const position&> get_position() const = 0;
  virtual boost::optional<const device_config&> get_device_config() const = 0;
  // The time of the notification that carried the anchor, or its updated_at.
  virtual timestamp get_updated_at() const = 0;
};

}  // namespace kavo::libs::context_utils::objects
