#include "map_page.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace kavo::svel::map {
namespace {

constexpr double drawing_width = 1000, drawing_height = 640, margin = 40;
constexpr double golden_angle = 2.399963229728653;

std::string escaped(const std::string& _text) {
  std::string result;
  for (const char c : _text) {
    switch (c) {
      case '&':
        result += "&amp;";
        break;
      case '<':
        result += "&lt;";
        break;
      case '>':
        result += "&gt;";
        break;
      case '"':
        result += "&quot;";
        break;
      case '\'':
        result += "&#39;";
        break;
      default:
        result += c;
    }
  }
  return result;
}

std::string metres(std::int64_t _millimetres) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(1);
  text << _millimetres / 1000.0;
  return text.str();
}

std::string number(double _value) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(1);
  text << _value;
  return text.str();
}

std::string age_text(std::int64_t _ms) {
  const auto seconds = std::max<std::int64_t>(_ms, 0) / 1000;
  if (seconds < 120)
    return std::to_string(seconds) + " s";
  if (seconds < 7200)
    return std::to_string(seconds / 60) + " min";
  return std::to_string(seconds / 3600) + " h";
}

// Areas in the order they are first met in uid order of the anchors.
std::vector<std::string> areas_of(const network_map& _map) {
  std::vector<std::string> areas;
  for (const auto& anchor : _map.anchors)
    if (std::find(areas.begin(), areas.end(), anchor.area_uid) == areas.end())
      areas.push_back(anchor.area_uid);
  return areas;
}

void spread(std::vector<point>& _points, const std::vector<std::size_t>& _members, double _min_gap) {
  // Coincident anchors first go round a sunflower spiral, which leaves them
  // min_gap apart; close ones are then pushed apart pairwise.
  std::map<std::pair<long long, long long>, int> seen;
  for (const auto i : _members) {
    auto& p = _points[i];
    const int k = seen[{std::llround(p.x), std::llround(p.y)}]++;
    if (k > 0) {
      const double radius = _min_gap * std::sqrt(static_cast<double>(k));
      p.x += radius * std::cos(k * golden_angle);
      p.y += radius * std::sin(k * golden_angle);
    }
  }
  for (int round = 0; round < 200; ++round) {
    bool moved = false;
    for (std::size_t a = 0; a < _members.size(); ++a) {
      for (std::size_t b = a + 1; b < _members.size(); ++b) {
        auto& p = _points[_members[a]];
        auto& q = _points[_members[b]];
        double dx = q.x - p.x, dy = q.y - p.y;
        double distance = std::hypot(dx, dy);
        if (distance >= _min_gap - 0.01)
          continue;
        if (distance < 1e-6) {
          dx = std::cos(b * golden_angle);
          dy = std::sin(b * golden_angle);
          distance = 1;
        }
        const double push = (_min_gap - distance) / 2 + 0.01;
        p.x -= dx / distance * push;
        p.y -= dy / distance * push;
        q.x += dx / distance * push;
        q.y += dy / distance * push;
        moved = true;
      }
    }
    if (!moved)
      break;
  }
}

}  // namespace

const char* const no_lqi_colour = "#8c8c8c";

const std::vector<lqi_band>& lqi_bands() {
  static const std::vector<lqi_band> bands{
      {0, "weak", "#d73027"}, {90, "fair", "#f39c12"}, {120, "good", "#7cb342"}, {150, "strong", "#1b7837"}};
  return bands;
}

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
  if (span_x > 0 || span_y > 0)
    scale = std::min(span_x > 0 ? drawing_width / span_x : 1e9, span_y > 0 ? drawing_height / span_y : 1e9);
  // y grows upwards on a floor plan.
  for (std::size_t i = 0; i < _map.anchors.size(); ++i)
    layout.anchors[i] = {(_map.anchors[i].position.x - min_x) * scale, (max_y - _map.anchors[i].position.y) * scale};

  for (const auto& area : areas_of(_map)) {
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < _map.anchors.size(); ++i)
      if (_map.anchors[i].area_uid == area)
        members.push_back(i);
    spread(layout.anchors, members, _min_gap);
  }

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

std::string page_file_name(const std::string& _project) {
  std::string name;
  for (const char c : _project)
    name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return (name.empty() ? "_" : name) + ".html";
}

std::string render_page(const network_map& _map, const page_options& _options) {
  const auto layout = lay_out(_map);
  const auto areas = areas_of(_map);
  const auto area_index = [&](const std::string& _area) {
    return std::find(areas.begin(), areas.end(), _area) - areas.begin();
  };
  std::size_t listed = 0, battery = 0, unplaced = 0, unanswered = 0;
  for (const auto& anchor : _map.anchors) {
    listed += anchor.listed ? 1 : 0;
    battery += anchor.position.battery ? 1 : 0;
    unplaced += anchor.positioned ? 0 : 1;
  }
  for (const auto& link : _map.links)
    unanswered += link.lqi ? 0 : 1;
  const auto project = escaped(_map.project);
  // Thinner links where there are many, so that the anchors stay visible.
  const double link_width = std::clamp(3.0 * std::sqrt(150.0 / std::max<std::size_t>(_map.links.size(), 1)), 1.0, 3.0);

  std::ostringstream page;
  page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
       << "<title>svel network map: " << project
       << "</title>\n"
       // Errors of the page's own script land in the page, where a headless check reads them.
       << "<script>window.svelErrors=[];window.onerror=function(m,s,l){window.svelErrors.push(String(m)+' line '+l);"
          "var c=document.getElementById('map-check');if(c)c.setAttribute('data-errors',window.svelErrors.length);};"
          "</script>\n"
       << "<style>\n"
          "body{font:14px/1.4 sans-serif;margin:16px;color:#222;background:#fff}\n"
          "h1{font-size:20px;margin:0 0 4px}\n"
          ".summary{color:#555;margin-bottom:8px}\n"
          ".controls{display:flex;flex-wrap:wrap;gap:18px;align-items:center;margin:8px 0}\n"
          ".legend span.swatch{display:inline-block;width:26px;height:0;border-top:4px solid;vertical-align:middle;"
          "margin:0 4px 0 10px}\n"
          ".legend span.dashed{border-top-style:dashed}\n"
          ".legend svg{vertical-align:middle;margin:0 4px 0 10px}\n"
          "svg.map{border:1px solid #ccc;background:#fafafa;max-width:100%;height:auto}\n"
          "svg.map text{font-size:12px;font-weight:bold;fill:#111;paint-order:stroke;stroke:#fafafa;stroke-width:4px;"
          "stroke-linejoin:round;pointer-events:none}\n"
          "svg.map path.link{fill:none;stroke-linecap:round}\n"
          "svg.map path.link:hover{stroke-width:6}\n"
          "svg.map circle.anchor{stroke:#fff;stroke-width:2}\n"
          "svg.map circle.battery{stroke:#7a4f00;stroke-width:3}\n"
          "svg.map circle.unplaced{stroke:#d73027;stroke-dasharray:3 2}\n"
          "</style></head><body>\n";
  page << "<h1>Network map of project " << project << "</h1>\n";
  page << "<div class=\"summary\">" << listed << " anchors";
  if (listed < _map.anchors.size())
    page << " and " << _map.anchors.size() - listed << " partners of theirs from elsewhere";
  page << " (" << battery << " on battery";
  if (unplaced > 0)
    page << ", " << unplaced << " without a position, drawn apart around 0,0";
  page << "), " << _map.links.size() << " measured pairs (" << unanswered
       << " without an answer). Hover an anchor for its MAC and uid, a link for its LQI.</div>\n";

  page << "<div class=\"controls\"><label>Hide links below LQI <input id=\"min-lqi\" type=\"range\" min=\"0\" "
          "max=\"255\" value=\""
       << std::clamp(_options.min_lqi, 0, 255) << "\"> <b id=\"min-lqi-value\">" << std::clamp(_options.min_lqi, 0, 255)
       << "</b></label>\n<span>Areas:";
  for (std::size_t i = 0; i < areas.size(); ++i)
    page << " <label><input type=\"checkbox\" class=\"layer-toggle\" data-layer=\"layer-" << i << "\""
         << (i == 0 ? " checked" : "") << "> " << escaped(areas[i].empty() ? "(area unknown)" : areas[i]) << "</label>";
  page << " <label><input type=\"checkbox\" class=\"layer-toggle\" data-layer=\"layer-between\"> links between "
          "areas</label></span></div>\n";

  page << "<div class=\"legend\">LQI:";
  const auto& bands = lqi_bands();
  for (std::size_t i = 0; i < bands.size(); ++i) {
    page << "<span class=\"swatch\" style=\"border-color:" << bands[i].colour << "\"></span>" << bands[i].name << " "
         << bands[i].from;
    page << (i + 1 < bands.size() ? "–" + std::to_string(bands[i + 1].from - 1) : std::string("–255"));
  }
  page << "<span class=\"swatch dashed\" style=\"border-color:" << no_lqi_colour
       << "\"></span>no answer (hidden above 0)"
       << "<svg width=\"18\" height=\"18\"><circle cx=\"9\" cy=\"9\" r=\"7\" fill=\"#2b3a55\"/></svg>mains"
       << "<svg width=\"18\" height=\"18\"><circle cx=\"9\" cy=\"9\" r=\"6\" fill=\"#f5b400\" stroke=\"#7a4f00\" "
          "stroke-width=\"3\"/></svg>battery</div>\n";

  page << "<svg class=\"map\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << number(layout.width) << "\" height=\""
       << number(layout.height) << "\" viewBox=\"0 0 " << number(layout.width) << " " << number(layout.height)
       << "\">\n";
  const auto write_link = [&](const map_link& _link) {
    const auto& a = _map.anchors[_link.anchor_1];
    const auto& b = _map.anchors[_link.anchor_2];
    const auto& p = layout.anchors[_link.anchor_1];
    const auto& q = layout.anchors[_link.anchor_2];
    // A slight arc, bulging towards the middle of the drawing: links along one
    // row of anchors would otherwise lie on top of each other, and an arc of
    // an outer row stays inside the drawing.
    const double bend = 0.12, middle_x = layout.width / 2, middle_y = layout.height / 2;
    double control_x = (p.x + q.x) / 2 - (q.y - p.y) * bend, control_y = (p.y + q.y) / 2 + (q.x - p.x) * bend;
    const double other_x = (p.x + q.x) - control_x, other_y = (p.y + q.y) - control_y;
    if (std::hypot(other_x - middle_x, other_y - middle_y) < std::hypot(control_x - middle_x, control_y - middle_y)) {
      control_x = other_x;
      control_y = other_y;
    }
    page << "<path class=\"link\" stroke-width=\"" << number(link_width) << "\" d=\"M" << number(p.x) << " "
         << number(p.y) << " Q" << number(control_x) << " " << number(control_y) << " " << number(q.x) << " "
         << number(q.y) << "\" data-a=\"" << escaped(a.uid) << "\" data-b=\"" << escaped(b.uid) << "\" data-lqi=\""
         << (_link.lqi ? std::to_string(*_link.lqi) : "") << "\" stroke=\""
         << (_link.lqi ? band_of(*_link.lqi).colour : no_lqi_colour) << "\""
         << (_link.lqi ? "" : " stroke-dasharray=\"7 5\"") << "><title>" << a.node_id << " – " << b.node_id << " ("
         << escaped(a.uid) << " – " << escaped(b.uid) << "): "
         << (_link.lqi ? "LQI " + std::to_string(*_link.lqi) + ", " + band_of(*_link.lqi).name
                       : std::string("no answer"));
    if (_link.time_ms && _options.now_ms)
      page << ", " << age_text(*_options.now_ms - *_link.time_ms) << " old";
    page << "</title></path>\n";
  };
  for (std::size_t layer = 0; layer < areas.size(); ++layer) {
    page << "<g class=\"layer\" id=\"layer-" << layer << "\" data-area=\"" << escaped(areas[layer]) << "\""
         << (layer == 0 ? "" : " style=\"display:none\"") << ">\n";
    for (const auto& link : _map.links)
      if (area_index(_map.anchors[link.anchor_1].area_uid) == static_cast<long>(layer) &&
          area_index(_map.anchors[link.anchor_2].area_uid) == static_cast<long>(layer))
        write_link(link);
    for (std::size_t i = 0; i < _map.anchors.size(); ++i) {
      const auto& anchor = _map.anchors[i];
      if (area_index(anchor.area_uid) != static_cast<long>(layer))
        continue;
      const auto& p = layout.anchors[i];
      page << "<g class=\"anchor\"><circle class=\"anchor" << (anchor.position.battery ? " battery" : "")
           << (anchor.positioned ? "" : " unplaced") << "\" cx=\"" << number(p.x) << "\" cy=\"" << number(p.y)
           << "\" r=\"9\" fill=\"" << (anchor.position.battery ? "#f5b400" : "#2b3a55") << "\" data-uid=\""
           << escaped(anchor.uid) << "\"><title>" << escaped(anchor.uid) << "\nMAC " << escaped(anchor.mac) << "\nnode "
           << anchor.node_id << ", area " << escaped(anchor.area_uid)
           << (anchor.position.battery ? "\non battery" : "");
      if (anchor.positioned)
        page << "\nx " << metres(anchor.position.x) << " m, y " << metres(anchor.position.y) << " m, z "
             << metres(anchor.position.z) << " m";
      else
        page << "\nno position known";
      page << "</title></circle><text x=\"" << number(p.x + 10) << "\" y=\"" << number(p.y - 10) << "\">"
           << anchor.node_id << "</text></g>\n";
    }
    page << "</g>\n";
  }
  page << "<g class=\"layer\" id=\"layer-between\" style=\"display:none\">\n";
  for (const auto& link : _map.links)
    if (_map.anchors[link.anchor_1].area_uid != _map.anchors[link.anchor_2].area_uid)
      write_link(link);
  page << "</g>\n</svg>\n";

  // What the page itself counted, for a reader without a browser's DevTools.
  page << "<pre id=\"map-check\" hidden data-errors=\"0\"></pre>\n";
  page << R"(<script>
(function () {
  var slider = document.getElementById('min-lqi');
  var shown = document.getElementById('min-lqi-value');
  var check = document.getElementById('map-check');
  var links = Array.prototype.slice.call(document.querySelectorAll('path.link'));
  function apply() {
    var threshold = Number(slider.value), visible = 0;
    shown.textContent = threshold;
    links.forEach(function (link) {
      var lqi = link.getAttribute('data-lqi');
      var show = lqi === '' ? threshold === 0 : Number(lqi) >= threshold;
      link.style.display = show ? '' : 'none';
      if (show) visible++;
    });
    check.textContent = JSON.stringify({
      anchors: document.querySelectorAll('circle.anchor').length,
      links: links.length, visible_links: visible, min_lqi: threshold, errors: window.svelErrors
    });
    check.setAttribute('data-errors', window.svelErrors.length);
  }
  function from_fragment() {
    var found = /min-lqi=(\d+)/.exec(location.hash);
    if (found) slider.value = Math.min(255, Number(found[1]));
    apply();
  }
  slider.addEventListener('input', apply);
  window.addEventListener('hashchange', from_fragment);
  Array.prototype.forEach.call(document.querySelectorAll('input.layer-toggle'), function (box) {
    box.addEventListener('change', function () {
      document.getElementById(box.getAttribute('data-layer')).style.display = box.checked ? '' : 'none';
    });
  });
  from_fragment();
})();
</script>
</body></html>
)";
  return page.str();
}

}  // namespace kavo::svel::map
