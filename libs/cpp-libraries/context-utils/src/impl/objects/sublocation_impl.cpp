/*
 * Reads a sublocation's fields from its object_source. Each getter passes the source JSON and the
 * field's key to its own lazy_value member, while the update time comes from the source itself.
 * uid is required and every other field returns boost::optional.
 */
#include "impl/objects/sublocation_impl.h"

namespace kavo::libs::context_utils::objects {

const std::string& sublocation_impl::get_uid() const {
  return m_uid.get(m_source.json(), "uid", nullptr);
}

timestamp sublocation_impl::get_updated_at() const {
  // Not read from the object's fields: a notification gives its top-level ts and ms, a listed
  // object its updated_at.
  return m_source.get_updated_at();
}

boost::optional<const std::string&> sublocation_impl::get_name() const {
  return m_name.get(m_source.json(), "name", nullptr);
}

boost::optional<const std::string&> sublocation_impl::get_project_name() const {
  return m_project_name.get(m_source.json(), "project_name", nullptr);
}

boost::optional<const std::string&> sublocation_impl::get_project_uid() const {
  return m_project_uid.get(m_source.json(), "project_uid", nullptr);
}

boost::optional<const std::string&> sublocation_impl::get_company_uid() const {
  return m_company_uid.get(m_source.json(), "company_uid", nullptr);
}

boost::optional<const std::string&> sublocation_impl::get_location_uid() const {
  return m_location_uid.get(m_source.json(), "location_uid", nullptr);
}

boost::optional<unsigned int> sublocation_impl::get_id() const {
  // The id is read as unsigned, unlike the signed offsets below.
  return m_id.get(m_source.json(), "id", nullptr);
}

boost::optional<int> sublocation_impl::get_offset_x() const {
  return m_offset_x.get(m_source.json(), "offset_x", nullptr);
}

boost::optional<int> sublocation_impl::get_offset_y() const {
  return m_offset_y.get(m_source.json(), "offset_y", nullptr);
}

boost::optional<int> sublocation_impl::get_offset_z() const {
  return m_offset_z.get(m_source.json(), "offset_z", nullptr);
}

}  // namespace kavo::libs::context_utils::objects
