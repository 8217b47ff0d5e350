/*
 * Declares a sublocation that can be built from a listed object or from a notification. Both
 * constructors store an object_source, so the getters read the same way whichever the origin. Each
 * field has its own lazy_value member, typed by whether the field is required and how it is read.
 */
#pragma once

#include <string>

#include "context_utils/lazy_value.h"
#include "context_utils/objects/sublocation.h"
#include "impl/json_value.h"
#include "impl/objects/object_source.h"

namespace kavo::libs::context_utils::objects {

class sublocation_impl : public sublocation {
 public:
  explicit sublocation_impl(const json_object& _object) : m_source(_object) {}
  // The notification's "plist" becomes the object, and its top-level ts and ms give the update
  // time.
  explicit sublocation_impl(const json_notify& _notify) : m_source(_notify) {}

  const std::string& get_uid() const override;
  timestamp get_updated_at() const override;
  boost::optional<const std::string&> get_name() const override;
  boost::optional<const std::string&> get_project_name() const override;
  boost::optional<const std::string&> get_project_uid() const override;
  boost::optional<const std::string&> get_company_uid() const override;
  boost::optional<const std::string&> get_location_uid() const override;
  boost::optional<unsigned int> get_id() const override;
  boost::optional<int> get_offset_x() const override;
  boost::optional<int> get_offset_y() const override;
  boost::optional<int> get_offset_z() const override;

 private:
  // The only field without optional_value, matching get_uid's plain reference.
  lazy_value<string_value> m_uid;
  lazy_value<optional_value<string_value>> m_name;
  lazy_value<optional_value<string_value>> m_project_name;
  lazy_value<optional_value<string_value>> m_project_uid;
  lazy_value<optional_value<string_value>> m_company_uid;
  lazy_value<optional_value<string_value>> m_location_uid;
  // unumeric_value for the unsigned id, numeric_value for the signed offsets.
  lazy_value<optional_value<unumeric_value>> m_id;
  lazy_value<optional_value<numeric_value>> m_offset_x;
  lazy_value<optional_value<numeric_value>> m_offset_y;
  lazy_value<optional_value<numeric_value>> m_offset_z;
  // Holds the JSON that every getter reads.
  object_source m_source;
};

}  // namespace kavo::libs::context_utils::objects
