// The small site of the browser tests' static page, written the way svel
// keeps it and answers for it: DIR/svel.db (svel's tables, the pairs'
// histories by svel's own writer) and DIR/neighbors.json (the REST API's
// neighbours answer of project "north", the adjusted LQIs svel computes
// from those histories). One table of pairs gives both. DIR/unplaced.db is
// the same site with every anchor at 0,0,0, as where no position was ever
// entered; project "empty" has no anchor.
// Usage: svel_map_browser_site DIR
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <json/value.h>
#include <json/writer.h>

#include "internal_storage/history.h"
#include "svel_database.h"

namespace kavo::svel::map {
namespace {

struct site_anchor {
  int id;
  const char* uid;
  const char* project;
  const char* area;
  std::int64_t x, y, z;  // millimetres
};
// North's first floor on a 7 m grid, two anchors on its second floor, one
// of project south on its own floor beside it and one standing on north's
// first floor.
const std::vector<site_anchor> anchors{
    {1, "a", "north", "n1", 0, 0, 2800},        {2, "b", "north", "n1", 7000, 0, 2800},
    {3, "c", "north", "n1", 14000, 0, 2800},    {4, "d", "north", "n1", 0, 7000, 2800},
    {5, "e", "north", "n1", 7000, 7000, 2800},  {6, "f", "north", "n1", 14000, 7000, 2800},
    {10, "i", "north", "n1", -7000, 0, 2800},   {7, "g", "north", "n2", 3500, 3500, 6800},
    {8, "h", "north", "n2", 10500, 3500, 6800}, {9, "s-1", "south", "s1", 21000, 0, 2800},
    {11, "s-2", "south", "n1", 21000, 7000, 2800},
};

using test_database::history_entries;
const boost::optional<int> unanswered;
struct site_pair {
  int id_1, id_2;
  history_entries entries;
};
// Of the health report: a-c falling, d silent, a-e and e-f weak, f
// isolated, b-f never measured. a-e, answered, is among the three strongest
// links on n1 of neither anchor: a has b, c and i stronger, e has b, c and f.
// a-g joins the two floors; c-s-1 and c-s-2 are pairs with another project.
const std::vector<site_pair> pairs{
    {1, 2, history_entries(6, 180)},        {1, 3, {150, 150, 150, 150, 150, 150, 100, 100, 100}},
    {1, 4, history_entries(4, unanswered)}, {1, 5, history_entries(6, 70)},
    {1, 7, history_entries(6, 100)},        {1, 10, history_entries(6, 120)},
    {2, 3, history_entries(6, 160)},        {2, 5, history_entries(6, 140)},
    {2, 6, {}},                             {3, 5, history_entries(6, 130)},
    {3, 9, history_entries(6, 110)},        {3, 11, history_entries(6, 150)},
    {5, 6, history_entries(5, 75)},         {7, 8, history_entries(6, 170)},
};

std::string mac_of(int _id) {
  char mac[13];
  std::snprintf(mac, sizeof(mac), "70b3d5001%03x", _id);
  return mac;
}

// The REST API's time text of whole seconds since the epoch.
std::string time_text(std::uint64_t _seconds) {
  const auto seconds = static_cast<std::time_t>(_seconds);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  return text;
}

enum class placement { as_placed, at_origin };

void write_database(const std::string& _file, placement _placement) {
  SQLite::Database database(_file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  test_database::create_svel_tables(database);
  database.exec("INSERT INTO projects (project_uid) VALUES ('north'), ('south'), ('empty')");
  database.exec("INSERT INTO areas VALUES ('n1', 'north'), ('n2', 'north'), ('s1', 'south')");
  SQLite::Statement insert(database,
                           "INSERT INTO anchors VALUES (:id, :uid, :project, :mac, :node_id, :area, :x, :y, :z, 0)");
  for (const auto& anchor : anchors) {
    insert.reset();
    insert.bind(":id", anchor.id);
    insert.bind(":uid", anchor.uid);
    insert.bind(":project", anchor.project);
    insert.bind(":mac", mac_of(anchor.id));
    insert.bind(":node_id", 256 + anchor.id);
    insert.bind(":area", anchor.area);
    const bool placed = _placement == placement::as_placed;
    insert.bind(":x", placed ? anchor.x : 0);
    insert.bind(":y", placed ? anchor.y : 0);
    insert.bind(":z", placed ? anchor.z : 0);
    insert.exec();
  }
  for (const auto& pair : pairs)
    test_database::insert_pair(database, pair.id_1, pair.id_2, pair.entries);
}

// What GET /api/anchors/neighbors?all_neighbors answers for north from that
// database: each of north's anchors with every partner, LQI and time as
// svel stored them.
Json::Value neighbors_answer(const std::string& _database_file) {
  SQLite::Database database(_database_file, SQLite::OPEN_READONLY);
  SQLite::Statement select(database,
                           "SELECT lqi, data FROM measurements WHERE anchor_id_1 = :bigger AND anchor_id_2 = :smaller");
  std::map<int, const site_anchor*> by_id;
  for (const auto& anchor : anchors)
    by_id[anchor.id] = &anchor;
  Json::Value answer;
  auto& listed = answer["anchors"] = Json::Value(Json::arrayValue);
  for (const auto& anchor : anchors) {
    if (std::string(anchor.project) != "north")
      continue;
    Json::Value entry;
    entry["uid"] = anchor.uid;
    entry["mac"] = mac_of(anchor.id);
    entry["node_id"] = 256 + anchor.id;
    entry["area_uid"] = anchor.area;
    auto& neighbors = entry["neighbors"] = Json::Value(Json::arrayValue);
    for (const auto& pair : pairs) {
      if (pair.id_1 != anchor.id && pair.id_2 != anchor.id)
        continue;
      const auto& partner = *by_id.at(pair.id_1 == anchor.id ? pair.id_2 : pair.id_1);
      select.reset();
      select.bind(":bigger", std::max(pair.id_1, pair.id_2));
      select.bind(":smaller", std::min(pair.id_1, pair.id_2));
      select.executeStep();
      Json::Value neighbor;
      neighbor["uid"] = partner.uid;
      neighbor["mac"] = mac_of(partner.id);
      neighbor["node_id"] = 256 + partner.id;
      neighbor["lqi"] = select.getColumn(0).isNull() ? Json::Value() : Json::Value(select.getColumn(0).getInt());
      // The time of the last request: none for a pair never asked.
      const auto blob = static_cast<const std::uint8_t*>(select.getColumn(1).getBlob());
      std::vector<std::uint8_t> data(blob, blob + select.getColumn(1).getBytes());
      const history entries(data);
      neighbor["ts"] = entries.size() == 0 ? Json::Value() : Json::Value(time_text(entries[entries.size() - 1]->ts));
      neighbors.append(neighbor);
    }
    listed.append(entry);
  }
  return answer;
}

int run(int _argc, char** _argv) {
  if (_argc != 2) {
    std::cerr << "usage: svel_map_browser_site DIR\n";
    return 2;
  }
  const std::string folder = _argv[1];
  write_database(folder + "/svel.db", placement::as_placed);
  write_database(folder + "/unplaced.db", placement::at_origin);
  std::ofstream out(folder + "/neighbors.json", std::ios::trunc);
  out << Json::writeString(Json::StreamWriterBuilder(), neighbors_answer(folder + "/svel.db")) << "\n";
  out.close();
  if (!out) {
    std::cerr << "svel_map_browser_site: cannot write " << folder << "/neighbors.json\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace kavo::svel::map

int main(int argc, char** argv) {
  return kavo::svel::map::run(argc, argv);
}
