/*
 * Reads a scenario JSON document into the scenario structs and checks each field as it goes,
 * naming that field's dotted path in every error. It can also replace the listed anchors by a
 * generated site. read_scenario reads projects and their sublocations first, so that each anchor
 * can find its project through its sublocation. It then reads anchors and events, runs the
 * cross-reference check and stable-sorts the events by time. generate_anchors lays out anchors for
 * each sublocation with the site planner, drops events whose anchor no longer exists and reruns
 * the same reference check.
 */
#include "scenario.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <json/value.h>

#include "core/json.h"
#include "site_plan.h"

namespace kavo::svel::sim {

namespace {

// Every error passes through here, so each message starts with the path of the bad field.
// read_scenario_file later puts the file name in front as well.
[[noreturn]] void fail(const std::string& _path, const std::string& _problem) {
  throw scenario_error(_path + ": " + _problem);
}

// Typed look-ups that name the field in their errors.
class fields {
 public:
  // Holds a reference to the JSON object, so the object must outlive the helper. A non-object
  // fails at once, with '.' standing for the root, whose path is empty.
  fields(const Json::Value& _object, std::string _path) : m_object(_object), m_path(std::move(_path)) {
    if (!m_object.isObject()) {
      fail(m_path.empty() ? "." : m_path, "not an object");
    }
  }

  // Builds dotted paths: 'seed' at the root, 'radio.tx_power_dbm' under radio.
  std::string path(const std::string& _key) const { return m_path.empty() ? _key : m_path + "." + _key; }
  const Json::Value* find(const std::string& _key) const {
    return m_object.find(_key.data(), _key.data() + _key.size());
  }

  // A value that is present must be a non-empty string even when the key is optional, so an empty
  // string is refused rather than replaced by the default.
  std::string text(const std::string& _key, const std::string& _default, bool _required = false) const {
    const auto* value = find(_key);
    if (value == nullptr) {
      if (_required) {
        fail(path(_key), "missing");
      }
      return _default;
    }
    if (!value->isString() || value->asString().empty()) {
      fail(path(_key), "not a non-empty string");
    }
    return value->asString();
  }

  double number(const std::string& _key, double _default) const {
    const auto* value = find(_key);
    if (value == nullptr) {
      return _default;
    }
    if (!value->isNumeric()) {
      fail(path(_key), "not a number");
    }
    return value->asDouble();
  }

  // The comparison is negated so that anything failing >= 0 is refused, NaN included.
  double non_negative(const std::string& _key, double _default) const {
    const double value = number(_key, _default);
    if (!(value >= 0)) {
      fail(path(_key), "must not be negative");
    }
    return value;
  }

  // Accepts JSON integers and also doubles with no fraction, such as 3.0. The range check runs on
  // the double before the cast, so an out-of-range value fails instead of wrapping. For example,
  // 3.5 fails as not an integer, and a node_id of 70000 fails the range [1,65535].
  std::int64_t integer(const std::string& _key, std::int64_t _low, std::int64_t _high, bool _required = false,
                       std::int64_t _default = 0) const {
    const auto* value = find(_key);
    if (value == nullptr) {
      if (_required) {
        fail(path(_key), "missing");
      }
      return _default;
    }
    if (!value->isIntegral() && !(value->isDouble() && std::floor(value->asDouble()) == value->asDouble())) {
      fail(path(_key), "not an integer");
    }
    const double number = value->asDouble();
    if (number < static_cast<double>(_low) || number > static_cast<double>(_high)) {
      fail(path(_key), "must be in range [" + std::to_string(_low) + "," + std::to_string(_high) + "]");
    }
    return static_cast<std::int64_t>(number);
  }

  bool flag(const std::string& _key, bool _default) const {
    const auto* value = find(_key);
    if (value == nullptr) {
      return _default;
    }
    if (!value->isBool()) {
      fail(path(_key), "not a boolean");
    }
    return value->asBool();
  }

  // A missing optional array yields one shared empty array held in a static. Callers can loop over
  // the result the same way in both cases, and the returned reference stays valid.
  const Json::Value& array(const std::string& _key, bool _required) const {
    static const Json::Value empty(Json::arrayValue);
    const auto* value = find(_key);
    if (value == nullptr) {
      if (_required) {
        fail(path(_key), "missing");
      }
      return empty;
    }
    if (!value->isArray()) {
      fail(path(_key), "not an array");
    }
    return *value;
  }

 private:
  const Json::Value& m_object;
  std::string m_path;
};

// Example: item_path("projects[0].sublocations", 2) gives "projects[0].sublocations[2]".
std::string item_path(const std::string& _array, Json::ArrayIndex _index) {
  return _array + "[" + std::to_string(_index) + "]";
}

// A position must be an object with x, y and z all present as integers within plus or minus 1e9
// units. None of them has a default.
position read_position(const fields& _parent, const std::string& _key) {
  const auto* value = _parent.find(_key);
  if (value == nullptr) {
    fail(_parent.path(_key), "missing");
  }
  const fields where(*value, _parent.path(_key));
  constexpr std::int64_t limit = 1000000000;  // a thousand kilometres: far beyond any site
  return {where.integer("x", -limit, limit, true), where.integer("y", -limit, limit, true),
          where.integer("z", -limit, limit, true)};
}

// Checks only the characters; the caller checks the length of twelve. Letters of either case pass,
// while colons or other separators fail.
bool is_hex_mac(const std::string& _mac) {
  return !_mac.empty() &&
         std::all_of(_mac.begin(), _mac.end(), [](char _c) { return std::isxdigit(static_cast<unsigned char>(_c)); });
}

// A missing radio object keeps every default of radio_parameters; otherwise each key falls back to
// its own default. The ceiling must lie above the floor because lqi_of_loss divides by their
// difference. units_per_metre must be positive because distance_m divides by it.
radio_parameters read_radio(const fields& _root) {
  radio_parameters radio;
  const auto* value = _root.find("radio");
  if (value == nullptr) {
    return radio;
  }
  const fields in(*value, "radio");
  radio.tx_power_dbm = in.number("tx_power_dbm", radio.tx_power_dbm);
  radio.reference_loss_db = in.number("reference_loss_db", radio.reference_loss_db);
  radio.path_loss_exponent = in.non_negative("path_loss_exponent", radio.path_loss_exponent);
  radio.noise_sigma_db = in.non_negative("noise_sigma_db", radio.noise_sigma_db);
  radio.hearing_range_m = in.non_negative("hearing_range_m", radio.hearing_range_m);
  radio.lqi_floor_dbm = in.number("lqi_floor_dbm", radio.lqi_floor_dbm);
  radio.lqi_ceiling_dbm = in.number("lqi_ceiling_dbm", radio.lqi_ceiling_dbm);
  if (!(radio.lqi_ceiling_dbm > radio.lqi_floor_dbm)) {
    fail("radio.lqi_ceiling_dbm", "must be above radio.lqi_floor_dbm");
  }
  radio.loss_share = in.non_negative("loss_share", radio.loss_share);
  if (radio.loss_share > 1) {
    fail("radio.loss_share", "must be in range [0,1]");
  }
  // Kept at 1 or more because draw_table_age draws from 0 to this value minus one.
  radio.table_age_max_s = static_cast<int>(in.integer("table_age_max_s", 1, 3600, false, radio.table_age_max_s));
  radio.units_per_metre = in.number("units_per_metre", radio.units_per_metre);
  if (!(radio.units_per_metre > 0)) {
    fail("radio.units_per_metre", "must be above 0");
  }
  return radio;
}

// A function-local static, so the table is built once, on first use. Its keys are the type names
// as they appear in the document.
const std::map<std::string, event::kind>& event_kinds() {
  static const std::map<std::string, event::kind> kinds = {{"move", event::kind::move},
                                                           {"add", event::kind::add},
                                                           {"remove", event::kind::remove},
                                                           {"battery", event::kind::battery},
                                                           {"service_mode", event::kind::service_mode}};
  return kinds;
}

// The time defaults to 0 and the type is required. Each kind then reads only its own keys, and
// keys belonging to other kinds are ignored. service_mode defaults to 60 seconds and battery
// defaults to true.
event read_event(const fields& _in) {
  event read;
  read.at = _in.non_negative("at", 0);
  const std::string type = _in.text("type", "", true);
  const auto kind = event_kinds().find(type);
  if (kind == event_kinds().end()) {
    fail(_in.path("type"), "unknown event type '" + type + "' (move, add, remove, battery, service_mode)");
  }
  read.what = kind->second;
  switch (read.what) {
    case event::kind::service_mode:
      read.target = _in.text("project", "", true);
      read.seconds = _in.non_negative("seconds", 60);
      break;
    case event::kind::move:
      read.target = _in.text("anchor", "", true);
      read.where = read_position(_in, "position");
      break;
    case event::kind::battery:
      read.target = _in.text("anchor", "", true);
      read.battery = _in.flag("battery", true);
      break;
    case event::kind::add:
    case event::kind::remove:
      read.target = _in.text("anchor", "", true);
      break;
  }
  return read;
}

// Names are unique and every reference resolves.
void check_references(const scenario& _scenario) {
  // A duplicate project uid error names the entry. A duplicate sublocation error names only the
  // array, because the sublocations of all projects are flattened into one list.
  std::set<std::string> projects;
  for (std::size_t i = 0; i < _scenario.projects.size(); ++i) {
    if (!projects.insert(_scenario.projects[i].uid).second) {
      fail("projects[" + std::to_string(i) + "].uid", "duplicate '" + _scenario.projects[i].uid + "'");
    }
  }
  std::set<std::string> sublocations;
  for (std::size_t i = 0; i < _scenario.sublocations.size(); ++i) {
    if (!sublocations.insert(_scenario.sublocations[i].uid).second) {
      fail("sublocations", "duplicate uid '" + _scenario.sublocations[i].uid + "'");
    }
  }
  std::set<std::string> uids;
  std::set<std::string> macs;
  std::set<std::uint16_t> node_ids;
  for (std::size_t i = 0; i < _scenario.anchors.size(); ++i) {
    const auto& anchor = _scenario.anchors[i];
    const std::string path = "anchors[" + std::to_string(i) + "]";
    if (!uids.insert(anchor.uid).second) {
      fail(path + ".uid", "duplicate '" + anchor.uid + "'");
    }
    // MACs are compared in lower case, so 'A1A1A1000012' and 'a1a1a1000012' count as duplicates.
    // The error quotes the MAC as written.
    std::string mac = anchor.mac;
    std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char _c) { return std::tolower(_c); });
    if (!macs.insert(mac).second) {
      fail(path + ".mac", "duplicate '" + anchor.mac + "'");
    }
    if (!node_ids.insert(anchor.node_id).second) {
      fail(path + ".node_id", "duplicate " + std::to_string(anchor.node_id));
    }
  }
  // service_mode events must name a project. Every other kind must name an anchor, including
  // anchors with present set to false that an add event brings in later.
  for (std::size_t i = 0; i < _scenario.events.size(); ++i) {
    const auto& event = _scenario.events[i];
    const bool known =
        event.what == event::kind::service_mode ? projects.count(event.target) > 0 : uids.count(event.target) > 0;
    if (!known) {
      fail("events[" + std::to_string(i) + "]",
           std::string(to_string(event.what)) + " names unknown '" + event.target + "'");
    }
  }
}

}  // namespace

const char* to_string(event::kind _kind) {
  switch (_kind) {
    case event::kind::move:
      return "move";
    case event::kind::add:
      return "add";
    case event::kind::remove:
      return "remove";
    case event::kind::battery:
      return "battery";
    case event::kind::service_mode:
      return "service_mode";
  }
  return "?";
}

// Reads the whole stream into memory before parsing. A parse failure carries only the parser's
// message, with no field path.
scenario read_scenario(std::istream& _input) {
  const std::string text((std::istreambuf_iterator<char>(_input)), std::istreambuf_iterator<char>());
  const auto parsed = libs::core::json::try_parse(text);
  if (!parsed.ok) {
    throw scenario_error("not JSON: " + parsed.error);
  }
  // The root must be an object. Its path is empty, so child paths start without a leading dot.
  const fields root(parsed.result, "");
  scenario read;
  // Bounded to the uint32 range, so the cast cannot truncate. When absent, the seed keeps the
  // struct default of 1.
  read.seed = static_cast<std::uint32_t>(root.integer("seed", 0, 0xffffffff, false, read.seed));
  read.company_uid = root.text("company_uid", read.company_uid);
  read.context_unavailable_seconds = root.non_negative("context_unavailable_seconds", 0);
  // Capped at 65535, the same bound generate_anchors enforces.
  read.generated_anchors = static_cast<std::size_t>(root.integer("generated_anchors", 0, 0xffff, false, 0));
  read.radio = read_radio(root);

  // Filled while projects are read and used below by the anchors to find their project, which is
  // why projects must be read first. A repeated sublocation uid overwrites the earlier entry here;
  // check_references is what reports the repetition.
  std::map<std::string, std::string> project_of_sublocation;
  const auto& projects = root.array("projects", true);
  for (Json::ArrayIndex p = 0; p < projects.size(); ++p) {
    const fields in(projects[p], item_path("projects", p));
    project read_project{in.text("uid", "", true), ""};
    read_project.name = in.text("name", read_project.uid);
    const auto& sublocations = in.array("sublocations", true);
    // A project without sublocations is refused. This also ensures that generate_anchors always
    // has at least one floor to divide by.
    if (sublocations.empty()) {
      fail(in.path("sublocations"), "empty");
    }
    for (Json::ArrayIndex s = 0; s < sublocations.size(); ++s) {
      const fields sub(sublocations[s], item_path(in.path("sublocations"), s));
      sublocation read_sublocation{sub.text("uid", "", true), "", read_project.uid, 0};
      read_sublocation.name = sub.text("name", read_sublocation.uid);
      read_sublocation.floor_z = sub.integer("floor_z", -1000000000, 1000000000);
      project_of_sublocation[read_sublocation.uid] = read_project.uid;
      read.sublocations.push_back(std::move(read_sublocation));
    }
    read.projects.push_back(std::move(read_project));
  }
  if (read.projects.empty()) {
    fail("projects", "empty");
  }

  // The list is required only when no site is generated. When generated_anchors is set, any listed
  // anchors are still read and checked here, then replaced later.
  const auto& anchors = root.array("anchors", read.generated_anchors == 0);
  for (Json::ArrayIndex a = 0; a < anchors.size(); ++a) {
    const fields in(anchors[a], item_path("anchors", a));
    anchor read_anchor;
    read_anchor.uid = in.text("uid", "", true);
    read_anchor.name = in.text("name", read_anchor.uid);
    read_anchor.mac = in.text("mac", "", true);
    // Exactly twelve hex digits, with no separators.
    if (!is_hex_mac(read_anchor.mac) || read_anchor.mac.size() != 12) {
      fail(in.path("mac"), "not twelve hex digits: '" + read_anchor.mac + "'");
    }
    // Node ids travel in two bytes in commands and reports.
    read_anchor.node_id = static_cast<std::uint16_t>(in.integer("node_id", 1, 0xffff, true));
    read_anchor.sublocation_uid = in.text("sublocation", "", true);
    // The anchor's project comes from its sublocation rather than from the document.
    const auto project = project_of_sublocation.find(read_anchor.sublocation_uid);
    if (project == project_of_sublocation.end()) {
      fail(in.path("sublocation"), "unknown '" + read_anchor.sublocation_uid + "'");
    }
    read_anchor.project_uid = project->second;
    read_anchor.where = read_position(in, "position");
    read_anchor.battery = in.flag("battery", false);
    read_anchor.silent = in.flag("silent", false);
    read_anchor.present = in.flag("present", true);
    read.anchors.push_back(std::move(read_anchor));
  }

  const auto& events = root.array("events", false);
  for (Json::ArrayIndex e = 0; e < events.size(); ++e) {
    const fields in(events[e], item_path("events", e));
    read.events.push_back(read_event(in));
  }
  // When anchors are generated, the check waits for generate_anchors, because events may name
  // anchors the generated site lacks; those are dropped there rather than refused.
  if (read.generated_anchors == 0) {
    check_references(read);  // before sorting: errors name the events as written
  }
  // The stable sort keeps events with equal times in document order. For example, a move and a
  // battery change both at 1.2 s play in the order written.
  std::stable_sort(read.events.begin(), read.events.end(),
                   [](const event& _a, const event& _b) { return _a.at < _b.at; });
  return read;
}

// Parse and check errors are rethrown with the file path in front, giving 'file: anchors[3].mac:
// ...'.
scenario read_scenario_file(const std::string& _path) {
  std::ifstream input(_path);
  if (!input) {
    throw scenario_error(_path + ": cannot be opened");
  }
  try {
    return read_scenario(input);
  } catch (const scenario_error& error) {
    throw scenario_error(_path + ": " + error.what());
  }
}

// _count must lie in 1..65535, so every anchor gets a distinct two-byte node id counting up from
// 1.
std::vector<std::string> generate_anchors(scenario& _scenario, std::size_t _count) {
  if (_count == 0 || _count > 0xffff) {
    throw scenario_error("anchors: " + std::to_string(_count) + " is not in range [1,65535]");
  }
  // One floor per sublocation, in scenario order. For a scenario from read_scenario there is at
  // least one.
  const std::size_t floors = _scenario.sublocations.size();
  const auto grid = site::building_grid;
  std::vector<std::size_t> counts;
  std::vector<site::project_shape> shapes;
  // Projects stand side by side along x, as separate buildings: each begins
  // farther than the hearing range east of the widest floor of the one
  // before, so that no anchor hears another project's.
  std::vector<std::int64_t> origins;
  std::map<std::string, std::int64_t> origin_of_project;
  std::int64_t next_origin = 0;
  // The hearing range in coordinate units, rounded up. With the defaults, 25 m times 1000 gives
  // 25000.
  const auto gap =
      static_cast<std::int64_t>(std::ceil(_scenario.radio.hearing_range_m * _scenario.radio.units_per_metre));
  for (std::size_t f = 0; f < floors; ++f) {
    // Anchors are dealt out evenly, with the earlier floors taking the remainder: 10 anchors over
    // 3 floors give 4, 3 and 3. Each floor is a near-square grid: 4 anchors give ceil(sqrt 4) = 2
    // columns and 2 rows, and 3 anchors also give 2 columns and 2 rows.
    const std::size_t count = _count / floors + (f < _count % floors ? 1 : 0);
    const int columns = std::max(1, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count)))));
    const int rows =
        static_cast<int>((count + static_cast<std::size_t>(columns) - 1) / static_cast<std::size_t>(columns));
    counts.push_back(count);
    shapes.push_back({_scenario.sublocations[f].uid, columns, rows, grid});
    // emplace keeps an existing entry, so every floor of a project shares that project's first
    // origin. next_origin only grows, reaching past the widest floor so far plus the jitter and
    // the gap, and becomes the next project's origin.
    const auto placed = origin_of_project.emplace(_scenario.sublocations[f].project_uid, next_origin).first->second;
    origins.push_back(placed);
    next_origin = std::max(next_origin, placed + columns * grid.spacing + grid.jitter + gap);
  }
  // Built from the scenario's seed, so the same seed, floors and count give the same layout.
  const site::site_plan plan(_scenario.seed, shapes);

  std::vector<anchor> anchors;
  std::uint16_t next_node_id = 1;  // the plan's node ids need three bytes; commands carry two
  for (std::size_t f = 0; f < floors; ++f) {
    const auto& floor = _scenario.sublocations[f];
    const auto& planned = plan.projects()[f].anchors;
    for (std::size_t i = 0; i < counts[f]; ++i) {
      const auto& body = planned[i];
      anchor generated;
      generated.uid = body.anchor_uid;
      generated.name = body.anchor_uid;
      generated.mac = body.mac;
      // Any ':' separators are removed, so generated MACs take the same bare form the reader
      // requires of listed ones.
      generated.mac.erase(std::remove(generated.mac.begin(), generated.mac.end(), ':'), generated.mac.end());
      generated.node_id = next_node_id++;
      generated.sublocation_uid = floor.uid;
      generated.project_uid = floor.project_uid;
      // The plan's coordinates are shifted east by the project's origin and raised by the floor's
      // height; y is kept as it is.
      generated.where = {origins[f] + body.x, body.y, floor.floor_z + body.z};
      generated.battery = body.battery;
      anchors.push_back(std::move(generated));
    }
  }
  _scenario.anchors = std::move(anchors);
  _scenario.generated_anchors = _count;

  // An event is kept only if it is a service_mode event or names a generated anchor uid. Each
  // dropped event is described, for example "move of 'a2' at 1.2 s", and the descriptions are
  // returned.
  std::set<std::string> uids;
  for (const auto& anchor : _scenario.anchors) {
    uids.insert(anchor.uid);
  }
  std::vector<std::string> dropped;
  std::vector<event> kept;
  for (auto& event : _scenario.events) {
    if (event.what == event::kind::service_mode || uids.count(event.target) > 0) {
      kept.push_back(std::move(event));
    } else {
      std::ostringstream text;
      text << to_string(event.what) << " of '" << event.target << "' at " << event.at << " s";
      dropped.push_back(text.str());
    }
  }
  _scenario.events = std::move(kept);
  // Reruns the check on the generated anchors, so duplicate uids, MACs or node ids from the plan
  // are refused just like listed ones.
  check_references(_scenario);
  return dropped;
}

}  // namespace kavo::svel::sim
