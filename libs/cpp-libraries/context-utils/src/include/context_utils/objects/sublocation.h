#pragma once

#include <string>

#include <boost/optional.hpp>

#include "context_utils/timestamp.h"

namespace kavo::libs::context_utils::objects {

// An area of a project in which anchors stand. Only the uid and the update
// time are required.
class sublocation {
 public:
  virtual ~sublocation() = default;
  virtual const std::string& get_uid() const = 0;
  // The time of the notification that carried the sublocation, or its updated_at.
  virtual timestamp get_updated_at() const = 0;
  virtual boost::optional<const std::string&> get_name() const = 0;
  virtual boost::optional<const std::string&> get_project_name() const = 0;
  virtual boost::optional<const std::string&> get_project_uid() const = 0;
  virtual boost::optional<const std::string&> get_company_uid() const = 0;
  virtual boost::optional<const std::string&> get_location_uid() const = 0;
  virtual boost::optional<unsigned int> get_id() const = 0;
  virtual boost::optional<int> get_offset_x() const = 0;
  virtual boost::optional<int> get_offset_y() const = 0;
  virtual boost::optional<int> get_offset_z() const = 0;
};

}  // namespace kavo::libs::context_utils::objects
