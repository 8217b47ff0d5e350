#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include <json/value.h>

#include "health.h"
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

// The wall clock in milliseconds: what the ages on a page are told against.
std::int64_t now_ms();

struct page_options {
  int min_lqi = 0;                       // where the slider starts
  boost::optional<std::int64_t> now_ms;  // ages of the values are shown against it
};

// What the page shows of a project's health; none where no source of
// histories was given (a saved neighbours answer).
struct page_health {
  project_health health;
  health_thresholds thresholds;
};

// What the page's script draws, as JSON: the project, its areas, anchors
// (with their place in the drawing), links with LQI and age, the health
// findings and the LQI bands. The shape is read by page/map.js alone.
Json::Value page_data(const network_map& _map, const boost::optional<page_health>& _health,
                      const page_options& _options);

// One self-contained page, its data inside it, nothing fetched: it opens
// from a file. Histories are not in it (svel-map --serve loads them).
std::string render_page(const network_map& _map, const boost::optional<page_health>& _health,
                        const page_options& _options);

// Where a live page fetches what it shows, relative to the page's address.
struct live_sources {
  std::string data_url;     // answers page_data() of the project
  std::string history_url;  // + the anchor's uid (URL-encoded): history_data() of that anchor
  int refresh_seconds = 10;
};
// A page that fetches its data on opening and again every refresh_seconds,
// keeping zoom, focus, slider and layers.
std::string render_live_page(const std::string& _project, const live_sources& _sources);

// The histories of one anchor's pairs for the page, from svel's
// GET /api/anchors/neighbors/history answer: {"anchor": uid, "partners":
// {uid: [[time_ms, lqi or null], ...] oldest first}}, partners without an
// entry left out. Throws std::runtime_error on an answer of another shape.
Json::Value history_data(const std::string& _anchor, const Json::Value& _history_answer);

// Text for HTML: the five characters that could make markup, as entities.
std::string html_escaped(const std::string& _text);

// A name for the project's file that cannot leave the output folder.
std::string page_file_name(const std::string& _project);

}  // namespace kavo::svel::map
