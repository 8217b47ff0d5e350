/*
 * Builds the message naming the asked-for project uids that svel does not know, together with the
 * ones it knows. Unknown uids keep the order they were asked in. Known ones come in the set's
 * ascending order, and both lists are comma-separated by joined.
 */
#include "known_projects.h"

namespace kavo::svel::map {
namespace {

template <typename Names>
std::string joined(const Names& _names) {
  std::string result;
  for (const auto& name : _names)
    result += (result.empty() ? "" : ", ") + name;
  return result;
}

}  // namespace

boost::optional<std::string> unknown_projects_error(const std::vector<std::string>& _asked,
                                                    const std::set<std::string>& _known, const std::string& _where) {
  std::vector<std::string> unknown;
  std::set<std::string> named;
  // insert(...).second is true only the first time, so a uid asked twice is listed once.
  for (const auto& project : _asked)
    if (_known.count(project) == 0 && named.insert(project).second)
      unknown.push_back(project);
  if (unknown.empty())
    return boost::none;
  // Example: asking for "a" and "b" when only "a" is known gives "unknown project b: svel knows
  // the projects a (" followed by _where and ")".
  return std::string(unknown.size() == 1 ? "unknown project " : "unknown projects ") + joined(unknown) + ": " +
         (_known.empty() ? "svel knows no project" : "svel knows the projects " + joined(_known)) + " (" + _where + ")";
}

}  // namespace kavo::svel::map
