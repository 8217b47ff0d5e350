#pragma once

#include <memory>
#include <set>
#include <string>

#include "network_map.h"

namespace kavo::svel::map {

// Positions and power of the anchors, by uid, and the projects they may be of.
class anchor_source {
 public:
  using ptr = std::unique_ptr<anchor_source>;
  virtual ~anchor_source() = default;
  virtual anchor_positions read_positions() = 0;
  // Every project uid svel knows, also one with floors but no anchors yet.
  virtual std::set<std::string> read_projects() = 0;
};

// svel's own database, opened read-only: the service keeps it current from
// the context API, and a reader beside the running service changes nothing.
// Errors name the file: "database /var/lib/svel/svel.db: unable to open ...".
class database_anchor_source_impl : public anchor_source {
 public:
  explicit database_anchor_source_impl(std::string _file);
  anchor_positions read_positions() override;
  std::set<std::string> read_projects() override;

 private:
  std::string m_file;
};

}  // namespace kavo::svel::map
