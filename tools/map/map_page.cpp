/*
 * Turns a network_map into an HTML page. lay_out places anchors in pixels: it scales them to fit a
 * 1000×640 box, enlarges that scale so that anchors a typical step apart stay min_gap apart, and
 * flips y. It then spreads crowded anchors of each area and adds a margin. page_data packs that
 * layout with the LQI bands, areas, anchors, links and health into JSON. render_page embeds the
 * JSON in a script element of page_template through filled(), and render_live_page embeds only the
 * URLs to fetch it from. history_data reshapes svel's history answer for the same page, and the
 * static band table is shared by band_of, band_named and page_data.
 */
#include "map_page.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>

#include <json/writer.h>

#include "health_report.h"
#include "page_assets.h"

namespace kavo::svel::map {
namespace {

// Target box of the scaled drawing in pixels; margin is added on each side only after spreading,
// so the final size can exceed the box.
constexpr double drawing_width = 1000, drawing_height = 640, margin = 40;
// The golden angle in radians: successive multiples of it never line up, so points placed at them
// spread evenly round a centre.
constexpr double golden_angle = 2.399963229728653;

// Areas in the order they are first met in uid order of the anchors.
std::vector<std::string> areas_of(const network_map& _map) {
  std::vector<std::string> areas;
  for (const auto& anchor : _map.anchors)
    if (std::find(areas.begin(), areas.end(), anchor.area_uid) == areas.end())
      areas.push_back(anchor.area_uid);
  return areas;
}

// Moves only the listed points. Three members on pixel (100,50) with min_gap 34: the first stays,
// the second goes 34 px out at 2.4 rad, the third 48.1 px out at 4.8 rad.
void spread(std::vector<point>& _points, const std::vector<std::size_t>& _members, double _min_gap) {
  // Coincident anchors first go round a sunflower spiral, which leaves them
  // min_gap apart; close ones are then pushed apart pairwise.
  std::map<std::pair<long long, long long>, int> seen;
  for (const auto i : _members) {
    auto& p = _points[i];
    // Points are bucketed by rounded pixel; k counts the earlier members already in the same
    // bucket, so the first one keeps its place.
    const int k = seen[{std::llround(p.x), std::llround(p.y)}]++;
    if (k > 0) {
      const double radius = _min_gap * std::sqrt(static_cast<double>(k));
      p.x += radius * std::cos(k * golden_angle);
      p.y += radius * std::sin(k * golden_angle);
    }
  }
  // Each round fixes pairs one at a time, and a fix can crowd a third point, so rounds repeat;
  // after 200 some pairs may still be closer than min_gap.
  for (int round = 0; round < 200; ++round) {
    bool moved = false;
    for (std::size_t a = 0; a < _members.size(); ++a) {
      for (std::size_t b = a + 1; b < _members.size(); ++b) {
        auto& p = _points[_members[a]];
        auto& q = _points[_members[b]];
        double dx = q.x - p.x, dy = q.y - p.y;
        double distance = std::hypot(dx, dy);
        // The 0.01 tolerance matches the extra 0.01 of push, so a pair just separated is not
        // pushed again every round.
        if (distance >= _min_gap - 0.01)
          continue;
        // Coincident points give no direction, so one is taken from b's golden-angle multiple;
        // distance 1 makes dx, dy already a unit vector.
        if (distance < 1e-6) {
          dx = std::cos(b * golden_angle);
          dy = std::sin(b * golden_angle);
          distance = 1;
        }
        // Each point moves half the shortfall plus 0.01 along the line between them. At distance
        // 20 and gap 34, push is 7.01 and the pair ends 34.02 apart.
        const double push = (_min_gap - distance) / 2 + 0.01;
        p.x -= dx / distance * push;
        p.y -= dy / distance * push;
        q.x += dx / distance * push;
        q.y += dy / distance * push;
        moved = true;
      }
    }
    // A round without a move means every pair already keeps the gap.
    if (!moved)
      break;
  }
}

// The median distance of an anchor to its nearest positioned one, in
// millimetres, over a sample of the anchors; 0 when none has a neighbour.
double typical_step(const network_map& _map) {
  const auto& anchors = _map.anchors;
  // Samples about 200 anchors at most: 1000 anchors give stride 5 and 200 samples. Each sample is
  // still compared with every anchor.
  const std::size_t stride = std::max<std::size_t>(1, anchors.size() / 200);
  std::vector<double> nearest;
  for (std::size_t i = 0; i < anchors.size(); i += stride) {
    double best = 0;
    for (std::size_t j = 0; j < anchors.size(); ++j) {
      const double distance = std::hypot(static_cast<double>(anchors[i].position.x - anchors[j].position.x),
                                         static_cast<double>(anchors[i].position.y - anchors[j].position.y));
      // Zero distance skips the anchor itself and any anchor at the same position; best == 0 means
      // no neighbour found yet.
      if (distance > 0 && (best == 0 || distance < best))
        best = distance;
    }
    if (best > 0)
      nearest.push_back(best);
  }
  if (nearest.empty())
    return 0;
  // For an even count this picks the upper median: 4 values give the one at index 2.
  std::nth_element(nearest.begin(), nearest.begin() + nearest.size() / 2, nearest.end());
  return nearest[nearest.size() / 2];
}

}  // namespace

std::string html_escaped(const std::string& _text) {
  // Only these five characters change; every other byte, including non-ASCII, is copied as it is.
  static const std::map<char, const char*> entities{
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"}};
  std::string result;
  for (const char c : _text) {
    const auto entity = entities.find(c);
    if (entity == entities.end())
      result += c;
    else
      result += entity->second;
  }
  return result;
}

const char* const no_lqi_colour = "#8c8c8c";

const std::vector<lqi_band>& lqi_bands() {
  // Kept ascending by from, which band_of relies on.
  static const std::vector<lqi_band> bands{
      {0, "weak", "#d73027"}, {90, "fair", "#f39c12"}, {120, "good", "#7cb342"}, {150, "strong", "#1b7837"}};
  return bands;
}

// Returns the last band whose from is at most _lqi: 100 gives fair, 150 gives strong, and anything
// below 0 falls back to the first band, weak.
const lqi_band& band_of(int _lqi) {
  const auto& bands = lqi_bands();
  auto found = bands.begin();
  for (auto i = bands.begin(); i != bands.end(); ++i)
    if (_lqi >= i->from)
      found = i;
  return *found;
}

const lqi_band& band_named(const std::string& _name) {
  for (const auto& band : lqi_bands())
    if (band.name == _name)
      return band;
  throw std::out_of_range("no LQI band " + _name);
}

map_layout lay_out(const network_map& _map, double _min_gap) {
  map_layout layout;
  layout.anchors.resize(_map.anchors.size());
  // No anchors: an empty drawing made of the two margins, 80×80.
  if (_map.anchors.empty()) {
    layout.width = 2 * margin;
    layout.height = 2 * margin;
    return layout;
  }
  std::int64_t min_x = _map.anchors[0].position.x, max_x = min_x;
  std::int64_t min_y = _map.anchors[0].position.y, max_y = min_y;
  for (const auto& anchor : _map.anchors) {
    min_x = std::min(min_x, anchor.position.x);
    max_x = std::max(max_x, anchor.position.x);
    min_y = std::min(min_y, anchor.position.y);
    max_y = std::max(max_y, anchor.position.y);
  }
  const double span_x = static_cast<double>(max_x - min_x), span_y = static_cast<double>(max_y - min_y);
  double scale = 1;
  // Fits the larger relative span into the box; an axis with no span gets 1e9 so the other
  // decides. Spans of 50000 and 10000 mm give min(0.02, 0.064) = 0.02 px/mm. All anchors on one
  // point keep scale 1.
  if (span_x > 0 || span_y > 0)
    scale = std::min(span_x > 0 ? drawing_width / span_x : 1e9, span_y > 0 ? drawing_height / span_y : 1e9);
  // A large site is drawn larger rather than pushed apart: the page zooms,
  // and anchors a typical step apart keep their gap.
  if (const auto step = typical_step(_map); step > 0)
    scale = std::max(scale, _min_gap / step);
  // y grows upwards on a floor plan.
  for (std::size_t i = 0; i < _map.anchors.size(); ++i)
    layout.anchors[i] = {(_map.anchors[i].position.x - min_x) * scale, (max_y - _map.anchors[i].position.y) * scale};

  // Spread per area only, so anchors of different areas, drawn over each other, may still overlap.
  for (const auto& area : areas_of(_map)) {
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < _map.anchors.size(); ++i)
      if (_map.anchors[i].area_uid == area)
        members.push_back(i);
    spread(layout.anchors, members, _min_gap);
  }

  // Bounds are taken again after spreading, which may push points below 0; the shift then puts the
  // leftmost and topmost anchors exactly at the margin.
  double left = layout.anchors[0].x, right = left, top = layout.anchors[0].y, bottom = top;
  for (const auto& p : layout.anchors) {
    left = std::min(left, p.x);
    right = std::max(right, p.x);
    top = std::min(top, p.y);
    bottom = std::max(bottom, p.y);
  }
  for (auto& p : layout.anchors) {
    p.x += margin - left;
    p.y += margin - top;
  }
  layout.width = right - left + 2 * margin;
  layout.height = bottom - top + 2 * margin;
  return layout;
}

// Every byte other than an ASCII letter, digit, '-' or '_' becomes '_', so no '/' or '.' survives:
// "a/b c" becomes "a_b_c.html", and an empty project becomes "_.html".
std::string page_file_name(const std::string& _project) {
  std::string name;
  for (const char c : _project)
    name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return (name.empty() ? "_" : name) + ".html";
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json::Value page_data(const network_map& _map, const boost::optional<page_health>& _health,
                      const page_options& _options) {
  // Uses the default min_gap of 34 px.
  const auto layout = lay_out(_map);
  const auto areas = areas_of(_map);
  Json::Value data(Json::objectValue);
  data["project"] = _map.project;
  data["now_ms"] = _options.now_ms ? Json::Value(Json::Int64(*_options.now_ms)) : Json::Value();
  // The slider's start is clamped to the LQI range 0 to 255.
  data["min_lqi"] = std::clamp(_options.min_lqi, 0, 255);
  data["width"] = layout.width;
  data["height"] = layout.height;
  auto& bands = data["bands"] = Json::Value(Json::arrayValue);
  for (const auto& band : lqi_bands()) {
    Json::Value value;
    value["from"] = band.from;
    value["name"] = band.name;
    value["colour"] = band.colour;
    bands.append(value);
  }
  data["no_lqi_colour"] = no_lqi_colour;
  auto& area_list = data["areas"] = Json::Value(Json::arrayValue);
  for (const auto& area : areas)
    area_list.append(area);
  auto& anchors = data["anchors"] = Json::Value(Json::arrayValue);
  for (std::size_t i = 0; i < _map.anchors.size(); ++i) {
    const auto& anchor = _map.anchors[i];
    Json::Value value;
    value["uid"] = anchor.uid;
    value["mac"] = anchor.mac;
    value["node_id"] = anchor.node_id;
    // Index into the areas list; every anchor's area is in it, since that list was built from the
    // same anchors.
    value["area"] = Json::UInt64(std::find(areas.begin(), areas.end(), anchor.area_uid) - areas.begin());
    // Whole tenths of a pixel: the drawing needs no more, the page stays small.
    value["x"] = std::round(layout.anchors[i].x * 10) / 10;
    value["y"] = std::round(layout.anchors[i].y * 10) / 10;
    // An anchor without a position still gets x and y in the drawing; only its measured position
    // is null.
    if (anchor.positioned) {
      auto& position = value["position"] = Json::Value(Json::arrayValue);
      position.append(Json::Int64(anchor.position.x));
      position.append(Json::Int64(anchor.position.y));
      position.append(Json::Int64(anchor.position.z));
    } else {
      value["position"] = Json::Value();
    }
    value["battery"] = anchor.position.battery;
    value["listed"] = anchor.listed;
    anchors.append(value);
  }
  // [anchor index, anchor index, LQI or null, seconds old at now_ms or null]:
  // tens of thousands of them, so arrays rather than objects.
  auto& links = data["links"] = Json::Value(Json::arrayValue);
  for (const auto& link : _map.links) {
    Json::Value value(Json::arrayValue);
    value.append(Json::UInt64(link.anchor_1));
    value.append(Json::UInt64(link.anchor_2));
    value.append(link.lqi ? Json::Value(*link.lqi) : Json::Value());
    // Age in whole seconds, truncated (2999 ms gives 2); a link time later than now_ms gives 0
    // instead of a negative age.
    value.append(link.time_ms && _options.now_ms
                     ? Json::Value(Json::Int64(std::max<std::int64_t>(*_options.now_ms - *link.time_ms, 0) / 1000))
                     : Json::Value());
    links.append(value);
  }
  // Null when no health was given, so the page can tell that case apart.
  data["health"] = _health ? health_json({_health->health}, _health->thresholds) : Json::Value();
  return data;
}

namespace {

// The template's @NAME@ places filled in one pass, so that nothing filled
// in is read as a place again.
std::string filled(const std::string& _template, const std::map<std::string, std::string>& _values) {
  std::string result;
  std::size_t at = 0;
  while (true) {
    const auto open = _template.find('@', at);
    const auto close = open == std::string::npos ? open : _template.find('@', open + 1);
    if (close == std::string::npos) {
      result.append(_template, at, std::string::npos);
      return result;
    }
    const auto value = _values.find(_template.substr(open + 1, close - open - 1));
    if (value == _values.end()) {
      result.append(_template, at, close - at);
      at = close;
      continue;
    }
    result.append(_template, at, open - at);
    result += value->second;
    at = close + 1;
  }
}

// JSON inside a script element: "</script>" in a uid must not end it.
std::string script_json(const Json::Value& _value) {
  std::string text;
  for (const char c : json_text(_value))
    text += c == '<' ? std::string("\\u003c") : std::string(1, c);
  return text;
}

std::string page(const std::string& _project, const std::string& _data_element) {
  // Only the title is escaped; style, script and the data element go in as they are.
  return filled(page_template, {{"TITLE", html_escaped(_project)},
                                {"STYLE", page_style},
                                {"DATA", _data_element},
                                {"SCRIPT", page_script}});
}

}  // namespace

std::string render_page(const network_map& _map, const boost::optional<page_health>& _health,
                        const page_options& _options) {
  // The map-data element holds the whole data, so the page needs no fetch.
  return page(_map.project, "<script type=\"application/json\" id=\"map-data\">" +
                                script_json(page_data(_map, _health, _options)) + "</script>");
}

std::string render_live_page(const std::string& _project, const live_sources& _sources) {
  Json::Value sources;
  sources["data_url"] = _sources.data_url;
  sources["history_url"] = _sources.history_url;
  sources["refresh_seconds"] = _sources.refresh_seconds;
  // The map-sources element holds only where to fetch from and how often.
  return page(_project, "<script type=\"application/json\" id=\"map-sources\">" + script_json(sources) + "</script>");
}

Json::Value history_data(const std::string& _anchor, const Json::Value& _history_answer) {
  Json::Value result;
  result["anchor"] = _anchor;
  auto& partners = result["partners"] = Json::Value(Json::objectValue);
  const auto& neighbors = checked_member(_history_answer, "neighbors", &Json::Value::isArray, "answer");
  for (Json::ArrayIndex i = 0; i < neighbors.size(); ++i) {
    // Where names the place in the answer, such as "neighbors[2]", for error messages.
    const auto where = "neighbors[" + std::to_string(i) + "]";
    const auto& uid = checked_member(neighbors[i], "uid", &Json::Value::isString, where);
    const auto& entries = checked_member(neighbors[i], "history", &Json::Value::isArray, where);
    if (entries.empty())
      continue;
    // An empty history leaves the partner out; a uid that appears twice keeps only its last list,
    // since the assignment replaces the array.
    auto& list = partners[uid.asString()] = Json::Value(Json::arrayValue);
    for (Json::ArrayIndex j = 0; j < entries.size(); ++j) {
      const auto entry_where = where + ".history[" + std::to_string(j) + "]";
      const auto& time = checked_member(entries[j], "ts", &Json::Value::isString, entry_where);
      const auto time_ms = parse_time(time.asString());
      if (!time_ms)
        throw std::runtime_error(entry_where + ".ts: no time: " + time.asString());
      const auto lqi = lqi_member(entries[j], entry_where);
      Json::Value value(Json::arrayValue);
      // Entries keep the answer's order, each as [time_ms, lqi or null].
      value.append(Json::Int64(*time_ms));
      value.append(lqi ? Json::Value(*lqi) : Json::Value());
      list.append(value);
    }
  }
  return result;
}

}  // namespace kavo::svel::map
