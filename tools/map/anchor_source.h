#pragma once

#include <memory>
#include <string>

#include "network_map.h"

namespace kavo::svel::map {

// Positions and power of the anchors, by uid.
class anchor_source {
 public:
  using ptr = std::unique_ptr<anchor_source>;
  virtual ~anchor_source() = default;
  virtual anchor_positions read_positions() = 0;
};

// svel's own database, opened read-only: the service keeps it current from
// the context API, and a reader beside the running service changes nothing.
class database_anchor_source_impl : public anchor_source {
 public:
  explicit database_anchor_source_impl(std::string _file);
  anchor_positions read_positions() override;

 private:
  std::string m_file;
};

}  // namespace kavo::svel::map
