#include "options.h"

#include <cstdlib>

namespace kavo::svel::map {

parsed_options parse_options(const std::vector<std::string>& _arguments) {
  parsed_options result;
  auto& value = result.value;
  for (std::size_t i = 0; i < _arguments.size(); ++i) {
    const auto& name = _arguments[i];
    if (name == "-h" || name == "--help") {
      value.help = true;
      continue;
    }
    if (name == "--table") {
      value.table = true;
      continue;
    }
    if (i + 1 >= _arguments.size()) {
      result.error = name.rfind("--", 0) == 0 ? name + " needs a value" : "unknown argument " + name;
      return result;
    }
    const auto& argument = _arguments[++i];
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
    } else if (name == "--min-lqi") {
      char* end = nullptr;
      const long number = std::strtol(argument.c_str(), &end, 10);
      if (argument.empty() || *end != '\0' || number < 0 || number > 255) {
        result.error = "--min-lqi must be 0-255, not " + argument;
        return result;
      }
      value.min_lqi = static_cast<int>(number);
    } else {
      result.error = "unknown option " + name;
      return result;
    }
  }
  if (value.help) {
    result.ok = true;
    return result;
  }
  if (value.url.empty() == value.neighbors_file.empty()) {
    result.error = "give either --url or --neighbors";
    return result;
  }
  if (value.projects.empty()) {
    result.error = "--project is required";
    return result;
  }
  if (!value.neighbors_file.empty() && value.projects.size() > 1) {
    result.error = "a saved answer (--neighbors) is of one --project";
    return result;
  }
  result.ok = true;
  return result;
}

std::string help_text() {
  return R"(Usage: svel-map (--url URL | --neighbors FILE) --project P [--project P2 ...] [options]

Writes one self-contained HTML network map per project: the anchors on an SVG
floor plan at their x/y, labelled by node id (MAC and uid on hover), the
measured pairs coloured by adjusted LQI, pairs measured without an answer
dashed, battery anchors marked, one layer per area and a slider that hides
links below an LQI threshold. The page fetches nothing; open it anywhere.

Options:
  --url URL          REST API of a running svel, e.g. http://127.0.0.1:8080;
                     reads GET /api/anchors/neighbors?all_neighbors per project
  --neighbors FILE   a saved answer of that request instead (one project)
  --project P        project uid, sent as "X-User-Project" (repeatable)
  --token T          user token, sent as "X-User-Token" (default: none)
  --db FILE          svel's SQLite database, opened read-only: anchor positions
                     and battery, and the projects svel knows; a --project it
                     does not know is refused (default: none; every anchor
                     drawn around 0,0, and any project taken)
  --out DIR          folder for the pages, one <project>.html each (default: .)
  --min-lqi N        where the LQI slider starts, 0-255 (default: 0)
  --table            also print a table of the pairs: anchor, neighbour,
                     adjusted LQI, age of the value, battery
  -h, --help         this text

Exit status: 0 when every page was written, 2 on a usage error, 1 on a failure:
the REST API, the saved answer or the database could not be read, a page could
not be written, or svel does not know a project (the message on standard error
names each such project and the ones svel knows; then no page is written).
)";
}

}  // namespace kavo::svel::map
