/*
 * Parses svel-map's command line into an options value or a usage-error message, and builds its
 * help text. Arguments are read left to right against three tables: the on/off flags, the numeric
 * options with their ranges, and the string options handled inline. After the loop the combination
 * is checked by mode (serving, health report or map pages), each mode with its own table of
 * refused options, so the first conflict found is the one reported. A later value of an option
 * replaces an earlier one, except --project, which accumulates.
 */
#include "options.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/optional.hpp>

namespace kavo::svel::map {
namespace {

// Flags take no value; each maps to a bool member of options through a member pointer.
const std::vector<std::pair<std::string, bool options::*>> flags{
    {"--table", &options::table}, {"--health", &options::health}, {"--json", &options::json}};

// The options that take a whole number, each with its range.
struct number_option {
  const char* name;
  int low, high;
  // Returns the field of options this option fills, so one loop can parse and store every numeric
  // option.
  int& (*field)(options&);
};
// Ranges are inclusive, and the same bounds appear in the error text, for example "--refresh must
// be 1-3600, not 0".
const std::vector<number_option> number_options{
    {"--min-lqi", 0, 255, [](options& _options) -> int& { return _options.min_lqi; }},
    {"--weak-lqi", 0, 255, [](options& _options) -> int& { return _options.thresholds.weak_lqi; }},
    {"--fall-lqi", 1, 255, [](options& _options) -> int& { return _options.thresholds.fall_lqi; }},
    {"--refresh", 1, 3600, [](options& _options) -> int& { return _options.refresh_seconds; }}};

boost::optional<int> number_in(const std::string& _text, int _low, int _high) {
  char* end = nullptr;
  // Base 10 only. An empty text, any trailing character ("12abc") and any value outside [_low,
  // _high] are rejected. On overflow strtol clamps to LONG_MIN or LONG_MAX, which then fails the
  // range test. "08" is accepted as 8.
  const long number = std::strtol(_text.c_str(), &end, 10);
  if (_text.empty() || *end != '\0' || number < _low || number > _high)
    return boost::none;
  return static_cast<int>(number);
}

constexpr int max_port = 65535;
// Used when the --serve text has no colon, so a bare port listens on the loopback address only.
constexpr const char* default_serve_address = "127.0.0.1";

// "[ADDRESS:]PORT": an IP address (IPv6 in brackets) and a port.
boost::optional<boost::asio::ip::tcp::endpoint> serve_endpoint(const std::string& _text) {
  const auto colon = _text.rfind(':');
  auto address = colon == std::string::npos ? std::string(default_serve_address) : _text.substr(0, colon);
  // Port 0: any free one, printed once listening (for scripts and tests).
  const auto port = number_in(colon == std::string::npos ? _text : _text.substr(colon + 1), 0, max_port);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  boost::system::error_code error;
  const auto ip = boost::asio::ip::make_address(address, error);
  // A bad port or a bad address gives none, which the caller turns into the usage message.
  if (!port || error)
    return boost::none;
  return boost::asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(*port));
}

// Options that mean nothing in one way of running, and why.
struct excluded_option {
  const char* name;
  const char* why;
};
// Of the maps, to a health report.
const std::vector<excluded_option> map_only{{"--neighbors", "a saved answer has no histories; give --db or --url"},
                                            {"--out", "it writes no page"},
                                            {"--min-lqi", "it writes no page"},
                                            {"--table", "it prints its own table"}};
// Options refused with --serve, checked before any other --serve rule and in this order.
const std::vector<excluded_option> not_served{{"--health", "each page shows its project's health"},
                                              {"--neighbors", "a saved answer does not change; give --url"},
                                              {"--out", "it serves the pages instead of writing them"},
                                              {"--table", "it prints no table"},
                                              {"--json", "it prints no report"}};
// Options that only a health report reads, with what they need; the
// thresholds also reach the health findings of pages made with --db.
struct dependent_option {
  const char* name;
  const char* needs;
  bool read_by_pages_with_database;
};
// read_by_pages_with_database lets --weak-lqi and --fall-lqi through for map pages when --db is
// given, while --json never passes without --health. Under --serve this table is not consulted.
const std::vector<dependent_option> health_only{{"--json", "--health", false},
                                                {"--weak-lqi", "--health, --serve or --db", true},
                                                {"--fall-lqi", "--health, --serve or --db", true}};

}  // namespace

parsed_options parse_options(const std::vector<std::string>& _arguments) {
  parsed_options result;
  auto& value = result.value;
  // Holds each option name seen, for the mode checks after the loop; values are not inserted
  // because ++i below skips them.
  std::set<std::string> given;
  for (std::size_t i = 0; i < _arguments.size(); ++i) {
    const auto& name = _arguments[i];
    given.insert(name);
    // Help only marks the result and the loop goes on, so a later malformed argument still returns
    // an error. After the loop, help skips every combination check.
    if (name == "-h" || name == "--help") {
      value.help = true;
      continue;
    }
    const auto flag = std::find_if(flags.begin(), flags.end(), [&](const auto& _flag) { return name == _flag.first; });
    if (flag != flags.end()) {
      // The member pointer sets the flag on value; repeating a flag leaves it true.
      value.*(flag->second) = true;
      continue;
    }
    // A value option given as the last argument fails: "--out" at the end gives "--out needs a
    // value", while a stray word gives "unknown argument".
    if (i + 1 >= _arguments.size()) {
      result.error = name.rfind("--", 0) == 0 ? name + " needs a value" : "unknown argument " + name;
      return result;
    }
    // The next argument is taken as the value even when it starts with "--", and an unknown option
    // consumes one argument before it is reported.
    const auto& argument = _arguments[++i];
    const auto number = std::find_if(number_options.begin(), number_options.end(),
                                     [&](const number_option& _option) { return name == _option.name; });
    if (name == "--url") {
      value.url = argument;
    } else if (name == "--neighbors") {
      value.neighbors_file = argument;
    } else if (name == "--project") {
      value.projects.push_back(argument);
    } else if (name == "--token") {
      value.token = argument;
    } else if (name == "--db") {
      value.database_file = argument;
    } else if (name == "--out") {
      value.output_directory = argument;
    } else if (name == "--serve") {
      value.serve = serve_endpoint(argument);
      if (!value.serve) {
        result.error = "--serve must be [ADDRESS:]PORT, an IP address and a port 0-" + std::to_string(max_port) +
                       ", not " + argument;
        return result;
      }
    } else if (number != number_options.end()) {
      const auto parsed = number_in(argument, number->low, number->high);
      if (!parsed) {
        result.error =
            name + " must be " + std::to_string(number->low) + "-" + std::to_string(number->high) + ", not " + argument;
        return result;
      }
      number->field(value) = *parsed;
    } else {
      result.error = "unknown option " + name;
      return result;
    }
  }
  if (value.help) {
    result.ok = true;
    return result;
  }
  // --serve is decided on its own; the health and page checks below are not applied to it.
  if (value.serve) {
    for (const auto& option : not_served)
      if (given.count(option.name) > 0) {
        result.error = std::string(option.name) + " does not go with --serve: " + option.why;
        return result;
      }
    if (value.url.empty()) {
      result.error = "--serve reads svel's REST API: give --url";
      return result;
    }
    // With --db and no --project, every project of the database is served.
    if (value.projects.empty() && value.database_file.empty()) {
      result.error = "--serve needs --project, or --db to serve every project svel knows";
      return result;
    }
    // Nothing else is required with --serve, since --neighbors has already been refused by
    // not_served.
    result.ok = true;
    return result;
  }
  // Reached only without --serve, so any --refresh is an error here.
  if (given.count("--refresh") > 0) {
    result.error = "--refresh needs --serve";
    return result;
  }
  if (value.health) {
    for (const auto& option : map_only)
      if (given.count(option.name) > 0) {
        result.error = std::string(option.name) + " does not go with --health: " + option.why;
        return result;
      }
    // --health needs at least one source; giving both is allowed.
    if (value.url.empty() && value.database_file.empty()) {
      result.error = "--health reads --db or --url: give one";
      return result;
    }
  } else {
    for (const auto& option : health_only)
      if (given.count(option.name) > 0 && !(option.read_by_pages_with_database && !value.database_file.empty())) {
        result.error = std::string(option.name) + " needs " + option.needs;
        return result;
      }
    // Map pages need exactly one answer source, so giving both or neither fails.
    if (value.url.empty() == value.neighbors_file.empty()) {
      result.error = "give either --url or --neighbors";
      return result;
    }
  }
  // Checked after the mode rules, so a mode conflict is reported before a missing --project.
  if (value.projects.empty()) {
    result.error = "--project is required";
    return result;
  }
  // The saved-answer reader ignores the project it is asked for, so one file can stand for one
  // --project only.
  if (!value.neighbors_file.empty() && value.projects.size() > 1) {
    result.error = "a saved answer (--neighbors) is of one --project";
    return result;
  }
  result.ok = true;
  return result;
}

std::string help_text() {
  // The defaults shown come from default_health_thresholds() and trend_min_answered, so the text
  // follows those values rather than repeating them.
  const auto defaults = default_health_thresholds();
  return R"(Usage: svel-map (--url URL | --neighbors FILE) --project P [--project P2 ...] [options]
       svel-map --health (--db FILE | --url URL) --project P [--project P2 ...] [--json] [options]
       svel-map --serve [ADDRESS:]PORT --url URL (--project P ... | --db FILE) [options]

Writes one self-contained HTML network map per project, its data inside it:
the anchors on a floor plan at their x/y (drag to pan, wheel to zoom), the
pairs coloured by adjusted LQI (each anchor's three strongest links on the
floors shown by default, every link one switch away; pairs with other
projects' anchors hidden until asked for), a slider that hides links below an
LQI, and a click on an anchor for its partners by adjusted LQI. With --db the
page also lists the health findings below, each selecting its anchor or link.

With --health it writes no page: it prints a health report of each project,
for cron or a monitoring check, with these findings:
  silent anchor    requests went to its pairs and none was answered (its
                   pairs are not listed again as links)
  isolated anchor  answered, but none of its pairs has an adjusted LQI of
                   --weak-lqi or more
  weak link        a pair with an adjusted LQI below --weak-lqi, or whose
                   requests all went unanswered
  falling link     a pair with )" +
         std::to_string(trend_min_answered) + R"( or more answered entries whose newest third
                   (rounded down) averages --fall-lqi or more below its oldest
  never measured   a pair without any entry (known from --db only)
An anchor without any entry on its pairs is not judged yet. With --db the
database alone is read, once per project (--url is not needed); else
GET /api/anchors/neighbors?all_neighbors and, per anchor,
GET /api/anchors/neighbors/history.

With --serve it writes no file: it serves over HTTP an index of the projects
at / (svel's measurement progress of each, from GET /api/svel/state) and one
live page per project at /projects/<project>, which fetches its map and
health again every --refresh seconds without losing zoom, focus, slider or
layers. The map comes from the REST API (positions from --db), the health
from --db or, without it, from the REST API, and the history of a pair from
the REST API when the page asks for it. Each request reads svel anew: with
--project only those projects are served, else every project of --db.

Options:
  --url URL          REST API of a running svel, e.g. http://127.0.0.1:8080;
                     reads GET /api/anchors/neighbors?all_neighbors per project
  --neighbors FILE   a saved answer of that request instead (one project)
  --project P        project uid, sent as "X-User-Project" (repeatable;
                     with --serve and --db: default every project svel knows)
  --token T          user token, sent as "X-User-Token" (default: none)
  --db FILE          svel's SQLite database, opened read-only: anchor positions
                     and battery, and the projects svel knows; a --project it
                     does not know is refused (default: none; every anchor
                     drawn around 0,0, and any project taken)
  --out DIR          folder for the pages, one <project>.html each (default: .)
  --min-lqi N        where the LQI slider starts, 0-255 (default: 0)
  --table            also print a table of the pairs: anchor, neighbour,
                     adjusted LQI, age of the value, battery
  --health           a health report instead of maps (above)
  --serve [ADDRESS:]PORT
                     live pages over HTTP instead of files (above), at that
                     IP address (default: 127.0.0.1; IPv6 in brackets) and
                     port 0-65535 (0: any free one, printed), until SIGTERM
                     or SIGINT
  --refresh N        with --serve: seconds between a page's fetches of its
                     data, 1-3600 (default: 10)
  --json             with --health: the report as one JSON document (below)
  --weak-lqi N       with --health, --serve or --db: weak below this
                     adjusted LQI, 0-255 (default: )" +
         std::to_string(defaults.weak_lqi) + R"(, where the map's "fair" band starts)
  --fall-lqi N       with --health, --serve or --db: falling by this much or more,
                     1-255 (default: )" +
         std::to_string(defaults.fall_lqi) + R"()
  -h, --help         this text

--json prints one line: {"finding_count":N,"projects":[...],"thresholds":
{"fall_lqi","trend_min_answered","weak_lqi"}}, per project {"anchors","pairs",
"finding_count","project","findings":{...}}, and per kind of finding a list in
ascending uid order:
  "silent_anchors":   {"anchor","measured_pairs","requests","never_measured_pairs"}
  "isolated_anchors": {"anchor","measured_pairs","best_neighbor","best_lqi"}
  "weak_links":       {"anchor_1","anchor_2","lqi","answered","requests"}
  "falling_links":    {"anchor_1","anchor_2","lqi","answered","third",
                       "oldest_average","newest_average"}
  "never_measured_pairs": {"anchor_1","anchor_2"}
Keys in ascending order; null where a value is unknown: "never_measured_pairs"
(the list and the count) without --db, "lqi" and "best_*" where nothing was
answered. anchor_1 < anchor_2; averages to one decimal.

Exit status: 0 when every page was written, 2 on a usage error, 1 on a failure:
the REST API, the saved answer or the database could not be read, a page could
not be written, or svel does not know a project (the message on standard error
names each such project and the ones svel knows; then no page is written).
With --health: 0 when nothing was found, 1 when anything was, 2 on a usage
error, 3 on a failure (as above; then no report is printed).
With --serve: 0 when stopped by SIGTERM or SIGINT, 2 on a usage error, 1 when
it cannot listen on the address, cannot read --db at the start or svel does
not know a project. A request svel
cannot answer is answered 502 with the error (404 for a project not served).
)";
}

}  // namespace kavo::svel::map
