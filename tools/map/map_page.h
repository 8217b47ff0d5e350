#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "network_map.h"

namespace kavo::svel::map {

// LQI bands of the links, weakest first; a band holds LQIs from `from` up to
// the next band's `from`.
struct lqi_band {
  int from;
  const char* name;
  const char* colour;
};
const std::vector<lqi_band>& lqi_bands();
const lqi_band& band_of(int _lqi);
// The band of that name; throws std::out_of_range when there is none.
const lqi_band& band_named(const std::string& _name);
// Links measured without an answer: drawn dashed in this colour.
extern const char* const no_lqi_colour;

struct point {
  double x = 0, y = 0;
};

// Where each anchor is drawn, in pixels, and the size of the drawing. Floors
// are drawn to one scale and overlay each other; anchors of one area closer
// than `min_gap` pixels (also anchors without a position, all at 0,0) are
// pushed apart so that each circle and label can be read and hovered.
struct map_layout {
  std::vector<point> anchors;  // as network_map::anchors
  double width = 0, height = 0;
};
map_layout lay_out(const network_map& _map, double _min_gap = 34);

struct page_options {
  int min_lqi = 0;                       // where the slider starts
  boost::optional<std::int64_t> now_ms;  // ages of the values are shown against it
};

// One self-contained HTML page: inline SVG, style and script, nothing fetched.
std::string render_page(const network_map& _map, const page_options& _options);

// A name for the project's file that cannot leave the output folder.
std::string page_file_name(const std::string& _project);

}  // namespace kavo::svel::map
