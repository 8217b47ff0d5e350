/*
 * Reads one project's anchors, pairs, adjusted LQIs and LQI histories into a project_measurements,
 * either from svel's SQLite file or from its REST API. The database read takes the anchors and
 * every non-temporary pair in one transaction and decodes each pair's stored history blob. The
 * REST read first builds a network_map from the all_neighbors answer to get the anchors and LQIs.
 * It then asks each listed anchor for its histories and merges everything into pairs keyed by the
 * ordered uid pair, so the pairs come out in ascending (anchor_1, anchor_2) order.
 */
#include "measurements_source.h"

#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "internal_storage/history.h"
#include "internal_storage/storage_rows.h"
#include "network_map.h"
#include "read_only_database.h"

namespace kavo::svel::map {
namespace {

// The highest value an adjusted LQI column may hold and still be taken; 0 to 255 is the same range
// lqi_member accepts from the REST answers.
constexpr int max_lqi = 255;

// Turns a stored history blob into one entry per element of the view, in the view's order: the
// element's LQI as an int, or none where it has no LQI.
std::vector<boost::optional<int>> decoded(std::vector<std::uint8_t> _blob) {
  const kavo::svel::history view(_blob);
  std::vector<boost::optional<int>> entries;
  for (std::size_t i = 0; i < view.size(); ++i) {
    const auto lqi = view[i]->lqi;
    entries.push_back(lqi ? boost::make_optional(static_cast<int>(*lqi)) : boost::none);
  }
  return entries;
}

// GET /api/anchors/neighbors/history: per partner of the anchor its entries,
// oldest first; an empty list also for every anchor without a pair.
std::map<std::string, std::vector<boost::optional<int>>> histories(const Json::Value& _answer) {
  std::map<std::string, std::vector<boost::optional<int>>> result;
  const auto& neighbors = checked_member(_answer, "neighbors", &Json::Value::isArray, "answer");
  for (Json::ArrayIndex i = 0; i < neighbors.size(); ++i) {
    const auto where = "neighbors[" + std::to_string(i) + "]";
    const auto& uid = checked_member(neighbors[i], "uid", &Json::Value::isString, where);
    const auto& entries = checked_member(neighbors[i], "history", &Json::Value::isArray, where);
    // operator[] creates the list on the first mention of a uid, so a partner named twice gets
    // both of its histories appended to one list.
    auto& history = result[uid.asString()];
    for (Json::ArrayIndex j = 0; j < entries.size(); ++j)
      history.push_back(lqi_member(entries[j], where + ".history[" + std::to_string(j) + "]"));
  }
  return result;
}

}  // namespace

database_measurements_source_impl::database_measurements_source_impl(std::string _file) : m_file(std::move(_file)) {}

project_measurements database_measurements_source_impl::read_measurements(const std::string& _project) {
  return read_only_database(m_file, [&](SQLite::Database& _database) {
    project_measurements result;
    result.project = _project;
    // every_pair holds because the query below returns every stored pair of two project anchors,
    // whether it was measured or not.
    result.coverage = pair_coverage::every_pair;
    // Both reads see one state of the file, whatever svel writes meanwhile.
    SQLite::Transaction transaction(_database);
    SQLite::Statement anchors(_database, "SELECT anchor_uid FROM anchors WHERE project_uid = :project");
    anchors.bind(":project", _project);
    while (anchors.executeStep())
      result.anchors.push_back(anchors.getColumn("anchor_uid").getString());

    SQLite::Statement pairs(_database,
                            "SELECT first.anchor_uid AS uid_1, second.anchor_uid AS uid_2, measurements.lqi AS lqi, "
                            "measurements.data AS data FROM measurements "
                            "JOIN anchors AS first ON first.anchor_id = measurements.anchor_id_1 "
                            "JOIN anchors AS second ON second.anchor_id = measurements.anchor_id_2 "
                            "WHERE first.project_uid = :project AND second.project_uid = :project "
                            "AND (measurements.flags & :temporary) = 0");
    // Pairs whose flags carry the temporary bit are left out, and both ends must belong to the
    // project, so a pair with another project's anchor is not read.
    pairs.bind(":temporary", static_cast<int>(kavo::svel::storage_rows::temporary_flag));
    pairs.bind(":project", _project);
    while (pairs.executeStep()) {
      measured_pair pair;
      pair.anchor_1 = pairs.getColumn("uid_1").getString();
      pair.anchor_2 = pairs.getColumn("uid_2").getString();
      const auto lqi = pairs.getColumn("lqi");
      // A NULL, non-integer or out-of-range LQI leaves pair.lqi none, so values such as 300 or -1
      // also stay none; the pair is still listed, only without a value.
      if (lqi.isInteger() && lqi.getInt() >= 0 && lqi.getInt() <= max_lqi)
        pair.lqi = lqi.getInt();
      const auto data = pairs.getColumn("data");
      // A data column that is not a blob leaves the pair's history empty.
      if (data.isBlob()) {
        const auto* bytes = static_cast<const std::uint8_t*>(data.getBlob());
        pair.history = decoded(std::vector<std::uint8_t>(bytes, bytes + data.getBytes()));
      }
      result.pairs.push_back(std::move(pair));
    }
    return result;
  });
}

rest_measurements_source_impl::rest_measurements_source_impl(const std::string& _base_url, std::string _token)
    : m_api(_base_url, std::move(_token)) {}

project_measurements rest_measurements_source_impl::read_measurements(const std::string& _project) {
  // No positions are passed: the map is used only for its anchors' listed flags and its links'
  // LQIs.
  const auto map = build_network_map(_project, m_api.get("/api/anchors/neighbors?all_neighbors", _project), {});
  project_measurements result;
  result.project = _project;
  result.coverage = pair_coverage::measured_pairs_only;

  std::map<std::pair<std::string, std::string>, measured_pair> pairs;
  // Returns the single entry of an unordered pair: pair_of("b", "a") and pair_of("a", "b") both
  // reach key ("a", "b") with anchor_1 "a" and anchor_2 "b". A pair first reached here starts with
  // no LQI and no history.
  const auto pair_of = [&](const std::string& _a, const std::string& _b) -> measured_pair& {
    auto& pair = pairs[_a < _b ? std::make_pair(_a, _b) : std::make_pair(_b, _a)];
    pair.anchor_1 = std::min(_a, _b);
    pair.anchor_2 = std::max(_a, _b);
    return pair;
  };
  // Partners the answer names but does not list are of another project:
  // their pairs come from neighbour tables, not svel's to watch.
  std::set<std::string> listed;
  for (const auto& anchor : map.anchors)
    if (anchor.listed)
      listed.insert(anchor.uid);
  // Links between two listed anchors give a pair its adjusted LQI; such a pair keeps an empty
  // history if no anchor's answer has entries for it.
  for (const auto& link : map.links)
    if (map.anchors[link.anchor_1].listed && map.anchors[link.anchor_2].listed)
      pair_of(map.anchors[link.anchor_1].uid, map.anchors[link.anchor_2].uid).lqi = link.lqi;
  for (const auto& anchor : map.anchors) {
    if (!anchor.listed)
      continue;
    result.anchors.push_back(anchor.uid);
    const auto target = "/api/anchors/neighbors/history?anchor_uid=" + query_escaped(anchor.uid);
    const auto answer = m_api.get(target, _project);
    std::map<std::string, std::vector<boost::optional<int>>> answered;
    // Failures of the request itself already name it through rest_api; only a malformed answer is
    // rewrapped here with the anchor and the project.
    try {
      answered = histories(answer);
    } catch (const std::runtime_error& error) {
      throw std::runtime_error("history of anchor " + anchor.uid + " (project " + _project + "): " + error.what());
    }
    for (auto& [partner, history] : answered) {
      // Skipped: partners without entries, the anchor itself, and anchors the neighbours answer
      // did not list.
      if (history.empty() || partner == anchor.uid || !listed.count(partner))
        continue;
      // Both anchors of a pair answer with its history; the first is kept.
      auto& pair = pair_of(anchor.uid, partner);
      if (pair.history.empty())
        pair.history = std::move(history);
    }
  }
  // The map's key order makes the output ascending by (anchor_1, anchor_2).
  for (auto& [uids, pair] : pairs)
    result.pairs.push_back(std::move(pair));
  return result;
}

}  // namespace kavo::svel::map
