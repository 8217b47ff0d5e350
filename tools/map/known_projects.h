#pragma once

#include <set>
#include <string>
#include <vector>

#include <boost/optional.hpp>

namespace kavo::svel::map {

// Why the projects asked for cannot be drawn: every one that svel does not
// know, once, and the ones it knows (from _where, e.g. "database F"); none
// when it knows them all. A mistyped uid would otherwise give an empty map.
boost::optional<std::string> unknown_projects_error(const std::vector<std::string>& _asked,
                                                    const std::set<std::string>& _known, const std::string& _where);

}  // namespace kavo::svel::map
