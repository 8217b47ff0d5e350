// The measurement operations of internal_storage_impl.
#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>

#include <sqlite3.h>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/replace.hpp>

#include "internal_storage/internal_storage_impl.h"
#include "internal_storage/storage_rows.h"

namespace kavo::svel {

namespace {

namespace rows = storage_rows;

// get_measurement reads only the first row this returns. The two ids must already be ordered by
// bind_pair.
const std::string measurement_of_pair = rows::select(rows::measurement::list, R"(
        FROM measurements
        WHERE anchor_id_1 = :anchor_id_bigger
        AND anchor_id_2 = :anchor_id_smaller;
)");
// Through the partial index of the few temporary pairs: ordering the plain
// condition by rowid would read the whole table instead.
const std::string temporary_measurements = rows::select(rows::measurement::list, R"(
        FROM measurements
        WHERE rowid IN (SELECT rowid FROM measurements WHERE (flags & 1) = 1 /* temporary */)
        ORDER BY rowid;
)");

// Equal request times keep stored order.
const std::string unrequested_measurements = rows::select(rows::measurement::list, R"(
      FROM measurements
      WHERE (anchor_id_1 = :anchor_id OR anchor_id_2 = :anchor_id)
          AND ((timestamp IS NULL) OR (timestamp <= :max_lqi_timestamp))
          AND (((flags >> 0) & 1) = 0) /* not temporary */
          AND (((flags >> 1) & 1) = :includes_battery_anchor)
          AND req_ts <= :max_req_timestamp
      ORDER BY req_ts ASC, rowid ASC
      LIMIT :limit
  ;
)");

// A pair belongs to the project only through anchor_id_1. A pair whose larger id is not among the
// project's anchors is left out, even if its smaller id is. Both bounds are inclusive, so
// req_count equal to :max_counter and req_ts equal to :max_timestamp still qualify.
const std::string overripe_measurements = rows::select(rows::measurement::list, R"(
      FROM measurements
      WHERE anchor_id_1 IN (
          SELECT anchor_id
              FROM anchors
              WHERE project_uid = :project_uid
          )
          AND req_count >= :max_counter
          AND req_ts <= :max_timestamp
  ;
)");

// (a, b) and (b, a) address the same row: the larger id is always anchor_id_1.
void bind_pair(SQLite::Statement& _statement, int _anchor_id_1, int _anchor_id_2) {
  // For example, bind_pair(3, 7) and bind_pair(7, 3) both bind :anchor_id_bigger = 7 and
  // :anchor_id_smaller = 3. Every statement using these names therefore reaches the same row for
  // either order.
  _statement.bind(":anchor_id_bigger", std::max(_anchor_id_1, _anchor_id_2));
  _statement.bind(":anchor_id_smaller", std::min(_anchor_id_1, _anchor_id_2));
}

// Renders ids as comma-separated decimal text for inlining into SQL. Every element passes through
// int, so only digits and minus signs reach the statement text. {2, 5} gives "2, 5", and an empty
// container gives an empty string.
template <typename Ids>
std::string id_list(const Ids& _ids) {
  std::vector<std::string> texts;
  texts.reserve(_ids.size());
  for (const int id : _ids) {
    texts.push_back(std::to_string(id));
  }
  return boost::algorithm::join(texts, ", ");
}

// The pairs that have one of the listed anchors on either side. SQLite
// finds them through both keys, one index after the other, so they come out
// of stored order: the reads sort them back.
std::string pairs_of_anchors(const std::string& _id_list) {
  // replace_all fills both %1% markers. For example, "2, 5" becomes "anchor_id_1 IN (2, 5) OR
  // anchor_id_2 IN (2, 5)".
  std::string text = "anchor_id_1 IN (%1%) OR anchor_id_2 IN (%1%)";
  boost::algorithm::replace_all(text, "%1%", _id_list);
  return text;
}

// The same for one anchor, bound as :anchor_id: the common question (one
// anchor's neighbours or history) needs no statement of its own per anchor.
const std::string pairs_of_one_anchor = "anchor_id_1 = :anchor_id OR anchor_id_2 = :anchor_id";

// The condition is spliced in unchanged, so the caller decides whether it carries a :anchor_id
// parameter or inlined ids.
std::string measurements_of(const std::string& _pairs) {
  return rows::select(rows::measurement::list, "FROM measurements WHERE " + _pairs + ";");
}

// A pair one of whose anchors is not stored drops out through the joins.
std::string extended_measurements_of(const std::string& _pairs) {
  // The two aliases of anchors supply each side's uid, mac and node id, which
  // get_extended_measurements reads by row's column names.
  return rows::select(rows::extended_measurement::list, R"(
        FROM measurements
        INNER JOIN anchors AS anchor_1 ON anchor_1.anchor_id = measurements.anchor_id_1
        INNER JOIN anchors AS anchor_2 ON anchor_2.anchor_id = measurements.anchor_id_2
        WHERE )" + _pairs + ";");
}

// Built once, so the one-anchor text is the same string on every call, unlike the assembled texts
// that inline ids.
const std::string measurements_of_one_anchor = measurements_of(pairs_of_one_anchor);
const std::string extended_measurements_of_one_anchor = extended_measurements_of(pairs_of_one_anchor);

// Every row of _query, made by _make, in stored order whatever index found
// them. Sorting the records here costs less than letting SQLite sort the
// rows with their histories.
template <typename Row, typename Make>
auto read_in_stored_order(SQLite::Statement& _query, Make _make) {
  using record = decltype(_make(_query));
  // A deque: growing it never moves the records read so far.
  std::deque<record> found;
  // Each entry pairs a row's rowid with the index of its record in found. Sorting these small
  // pairs sorts the records indirectly.
  std::vector<std::pair<int64_t, std::size_t>> order;  // rowid, place in found
  while (_query.executeStep()) {
    order.emplace_back(_query.getColumn(Row::rowid).getInt64(), found.size());
    found.push_back(_make(_query));
  }
  // The records themselves are moved once: sorting them would move them many times.
  std::sort(order.begin(), order.end());
  std::vector<record> records;
  records.reserve(found.size());
  // For example, rows arriving with rowids 9, 2, 5 give order (9,0), (2,1), (5,2). After the sort
  // it is (2,1), (5,2), (9,0), so records takes found[1], found[2], found[0].
  for (const auto& [rowid, place] : order) {
    // Each record is moved out of found exactly once. found keeps only moved-from records and ends
    // with the function.
    records.push_back(std::move(found[place]));
  }
  return records;
}

// The adjusted average and the history, which every kind of pair row holds.
template <typename Row>
void read_adjusted(SQLite::Statement& _query, std::vector<uint8_t>& _data,
                   internal_storage::lqi_measurment& _adjusted) {
  // A NULL or non-blob history leaves _data as the caller passed it.
  const auto data = _query.getColumn(Row::data);
  if (data.isBlob()) {
    const auto* bytes = static_cast<const uint8_t*>(data.getBlob());
    _data.assign(bytes, bytes + data.getBytes());
  }
  if (const auto lqi = _query.getColumn(Row::lqi); lqi.isInteger()) {
    // Only the low byte is kept, so a stored 300 reads as 300 & 0xff = 44. A non-integer value
    // leaves lqi unset.
    _adjusted.lqi = static_cast<uint8_t>(lqi.getInt64() & 0xff);
  }
  // Only an integer time sets timestamp. count_measurements and get_project_figures apply the same
  // typeof test, so all three agree on which averages are present.
  if (const auto timestamp = _query.getColumn(Row::timestamp); timestamp.isInteger()) {
    _adjusted.timestamp = timestamp.getInt64();
  }
}

}  // namespace

internal_storage::measurement internal_storage_impl::make_measurement(SQLite::Statement& _query) {
  using row = rows::measurement;
  measurement result;
  // The temporary and battery bits are read independently of each other. Any other bits in flags
  // are ignored here.
  const auto flags = _query.getColumn(row::flags).getUInt();
  result.temporary = (flags & rows::temporary_flag) != 0;
  result.includes_battery_anchor = (flags & rows::battery_flag) != 0;
  result.anchor_id_1 = _query.getColumn(row::anchor_id_1).getInt();
  result.anchor_id_2 = _query.getColumn(row::anchor_id_2).getInt();
  result.req_counter.value = _query.getColumn(row::req_count).getUInt();
  result.req_counter.timestamp = _query.getColumn(row::req_ts).getInt64();
  read_adjusted<row>(_query, result.data, result.adjusted_average_measurement);
  return result;
}

// Rejects a pair of an anchor with itself before any statement runs, logging an error. Every
// two-id operation below calls this first. The one-id clear and delete do not.
bool internal_storage_impl::check_for_equality(int _anchor_id_1, int _anchor_id_2) const {
  if (_anchor_id_1 == _anchor_id_2) {
    m_logger.error("anchor_id_1 and anchor_id_1 are the same anchor").location(CORE_LOCATION);
    return false;
  }
  return true;
}

// Keeps SQLite's row order as returned. Both callers' queries carry their own ORDER BY.
std::vector<internal_storage::measurement> internal_storage_impl::read_measurements(SQLite::Statement& _query) {
  std::vector<measurement> measurements;
  while (_query.executeStep()) {
    measurements.push_back(make_measurement(_query));
  }
  return measurements;
}

void internal_storage_impl::bind_measurement(SQLite::Statement& _statement, const measurement& _measurement) {
  bind_pair(_statement, _measurement.anchor_id_1, _measurement.anchor_id_2);
  // An empty history is stored as NULL rather than a zero-length blob. read_adjusted then leaves
  // data as it was, so it reads back as the record's initial value.
  if (_measurement.data.empty()) {
    _statement.bind(":data");
  } else {
    _statement.bind(":data", _measurement.data.data(), static_cast<int>(_measurement.data.size()));
  }
  const auto& adjusted = _measurement.adjusted_average_measurement;
  // A missing lqi or time is bound as NULL. A NULL time is what keeps a pair out of the
  // with-adjusted-average counts.
  if (adjusted.lqi) {
    _statement.bind(":lqi", static_cast<int32_t>(*adjusted.lqi));
  } else {
    _statement.bind(":lqi");
  }
  if (adjusted.timestamp) {
    _statement.bind(":timestamp", *adjusted.timestamp);
  } else {
    _statement.bind(":timestamp");
  }
  // For example, a temporary pair with a battery anchor binds battery_flag | temporary_flag. A
  // pair with neither property binds 0.
  _statement.bind(":flags", (_measurement.includes_battery_anchor ? rows::battery_flag : 0u) |
                                (_measurement.temporary ? rows::temporary_flag : 0u));
  _statement.bind(":req_count", _measurement.req_counter.value);
  _statement.bind(":req_ts", _measurement.req_counter.timestamp);
}

// Inserts under the ordered pair. A failed insert is logged by execute_guarded and answers false,
// as a pair of one anchor with itself does.
bool internal_storage_impl::add_measurement(const measurement& _measurement) {
  if (!check_for_equality(_measurement.anchor_id_1, _measurement.anchor_id_2)) {
    return false;
  }
  auto statement = m_statements.get(R"(
    INSERT INTO measurements (
            anchor_id_1,
            anchor_id_2,
            data,
            lqi,
            timestamp,
            flags,
            req_count,
            req_ts )
        VALUES (
            :anchor_id_bigger,
            :anchor_id_smaller,
            :data,
            :lqi,
            :timestamp,
            :flags,
            :req_count,
            :req_ts )
    ;
)");
  bind_measurement(*statement, _measurement);
  return execute_guarded(*statement, CORE_LOCATION);
}

// Overwrites every stored field except the pair's two ids, which only select the row. A pair with
// no row matches nothing.
bool internal_storage_impl::update_measurement(const measurement& _measurement) {
  if (!check_for_equality(_measurement.anchor_id_1, _measurement.anchor_id_2)) {
    return false;
  }
  auto statement = m_statements.get(R"(
    UPDATE measurements
    SET data = :data,
        lqi = :lqi,
        timestamp = :timestamp,
        flags = :flags,
        req_count = :req_count,
        req_ts = :req_ts
    WHERE   anchor_id_1 = :anchor_id_bigger
        AND anchor_id_2 = :anchor_id_smaller;
)");
  bind_measurement(*statement, _measurement);
  return execute_guarded(*statement, CORE_LOCATION);
}

// Touches only the request counter and its time, leaving history, average and flags as stored.
bool internal_storage_impl::update_measurement_req_counter(int _anchor_id_1, int _anchor_id_2,
                                                           const counter& _counter) {
  if (!check_for_equality(_anchor_id_1, _anchor_id_2)) {
    return false;
  }
  auto statement = m_statements.get(R"(
    UPDATE measurements
    SET req_count = :req_count,
        req_ts = :req_ts
    WHERE   anchor_id_1 = :anchor_id_bigger
        AND anchor_id_2 = :anchor_id_smaller;
)");
  bind_pair(*statement, _anchor_id_1, _anchor_id_2);
  statement->bind(":req_count", _counter.value);
  statement->bind(":req_ts", _counter.timestamp);
  return execute_guarded(*statement, CORE_LOCATION);
}

boost::optional<internal_storage::measurement> internal_storage_impl::get_measurement(int _anchor_id_1,
                                                                                      int _anchor_id_2) {
  if (!check_for_equality(_anchor_id_1, _anchor_id_2)) {
    return boost::none;
  }
  auto query = m_statements.get(measurement_of_pair);
  bind_pair(*query, _anchor_id_1, _anchor_id_2);
  // A pair with no row yields none, the same answer as a pair of one anchor with itself.
  if (!query->executeStep()) {
    return boost::none;
  }
  return make_measurement(*query);
}

bool internal_storage_impl::delete_measurement(int _anchor_id_1, int _anchor_id_2) {
  if (!check_for_equality(_anchor_id_1, _anchor_id_2)) {
    return false;
  }
  auto statement = m_statements.get(R"(
    DELETE FROM measurements
        WHERE anchor_id_1 = :anchor_id_bigger
        AND anchor_id_2 = :anchor_id_smaller;
)");
  bind_pair(*statement, _anchor_id_1, _anchor_id_2);
  // exec returns the number of rows changed, so true means the pair's row existed and was removed.
  return statement->exec() > 0;
}

// Keeps the rows and their flags but empties the history and average and zeroes the request
// counter. This applies to every pair with this anchor on either side. The result is true when at
// least one pair matched.
bool internal_storage_impl::clear_measurements(int _anchor_id) {
  auto statement = m_statements.get(R"(
    UPDATE measurements
    SET data = NULL,
        lqi = NULL,
        timestamp = NULL,
        req_count = 0,
        req_ts = 0
    WHERE anchor_id_1 = :anchor_id
        OR anchor_id_2 = :anchor_id;
)");
  statement->bind(":anchor_id", _anchor_id);
  return statement->exec() > 0;
}

// Removes every pair with this anchor on either side. The result is true when at least one row
// went.
bool internal_storage_impl::delete_measurements(int _anchor_id) {
  auto statement = m_statements.get(R"(
    DELETE FROM measurements
        WHERE anchor_id_1 = :anchor_id
        OR anchor_id_2 = :anchor_id;
)");
  statement->bind(":anchor_id", _anchor_id);
  return statement->exec() > 0;
}

std::vector<internal_storage::measurement> internal_storage_impl::get_measurements(const std::set<int>& _anchor_ids) {
  // One anchor uses the fixed text with a bound :anchor_id. Any other count inlines the ids into
  // fresh SQL through get_assembled. Both paths return rows sorted by rowid.
  if (_anchor_ids.size() == 1) {
    auto query = m_statements.get(measurements_of_one_anchor);
    query->bind(":anchor_id", *_anchor_ids.begin());
    return read_in_stored_order<rows::measurement>(*query, make_measurement);
  }
  auto query = m_statements.get_assembled(measurements_of(pairs_of_anchors(id_list(_anchor_ids))));
  return read_in_stored_order<rows::measurement>(*query, make_measurement);
}

internal_storage::measurement_counts internal_storage_impl::count_measurements(const std::set<int>& _anchor_ids) {
  // The adjusted average counts as present, as make_measurement reads it,
  // only when its time is an integer.
  auto query = m_statements.get_assembled(R"(
    SELECT count(*), count(CASE WHEN typeof(timestamp) = 'integer' THEN 1 END)
        FROM measurements
        WHERE ()" + pairs_of_anchors(id_list(_anchor_ids)) +
                                          R"()
        AND (flags & 1) = 0 /* not temporary */
    ;
)");
  // An aggregate without GROUP BY yields exactly one row, so the step is not checked. Column 0
  // counts the non-temporary pairs, and column 1 counts those among them with an integer time.
  query->executeStep();
  return {query->getColumn(0).getUInt(), query->getColumn(1).getUInt()};
}

std::vector<internal_storage::extended_measurement> internal_storage_impl::get_extended_measurements(
    const std::vector<int>& _anchor_ids) {
  using row = rows::extended_measurement;
  // Makes the same choice as get_measurements. The size test repeats below because only the fixed
  // statement has :anchor_id to bind.
  auto query = _anchor_ids.size() == 1
                   ? m_statements.get(extended_measurements_of_one_anchor)
                   : m_statements.get_assembled(extended_measurements_of(pairs_of_anchors(id_list(_anchor_ids))));
  if (_anchor_ids.size() == 1) {
    query->bind(":anchor_id", _anchor_ids.front());
  }
  return read_in_stored_order<row>(*query, [](SQLite::Statement& _row) {
    extended_measurement pair;
    // Reads both anchors' uid, mac and node id from the joined rows. Pairs whose anchors are
    // missing never reach this lambda.
    pair.anchor_1 = {_row.getColumn(row::anchor_1_uid).getText(), _row.getColumn(row::anchor_1_mac).getText(),
                     _row.getColumn(row::anchor_1_node_id).getUInt()};
    pair.anchor_2 = {_row.getColumn(row::anchor_2_uid).getText(), _row.getColumn(row::anchor_2_mac).getText(),
                     _row.getColumn(row::anchor_2_node_id).getUInt()};
    read_adjusted<row>(_row, pair.data, pair.adjusted_average_measurement);
    return pair;
  });
}

std::vector<internal_storage::measurement> internal_storage_impl::get_most_unrequested_measurements(
    int _anchor_id, int64_t _max_lqi_timestamp, int64_t _max_req_timestamp, unsigned int _limit,
    bool _includes_battery_anchor) {
  // Returns at most _limit non-temporary pairs touching this anchor whose battery bit matches the
  // argument, oldest request first. A pair with no adjusted time passes the lqi-time bound.
  auto query = m_statements.get(unrequested_measurements);
  query->bind(":anchor_id", _anchor_id);
  query->bind(":max_lqi_timestamp", _max_lqi_timestamp);
  query->bind(":max_req_timestamp", _max_req_timestamp);
  // Bit 1 of flags is compared with this value as 0 or 1, so the bool is bound as that integer.
  query->bind(":includes_battery_anchor", _includes_battery_anchor ? 1 : 0);
  query->bind(":limit", static_cast<uint32_t>(_limit));
  return read_measurements(*query);
}

std::vector<internal_storage::measurement> internal_storage_impl::get_overripe_measurements(
    const std::string& _project_uid, int64_t _max_timestamp, unsigned int _max_counter) {
  auto query = m_statements.get(overripe_measurements);
  query->bind(":project_uid", _project_uid);
  query->bind(":max_timestamp", _max_timestamp);
  query->bind(":max_counter", static_cast<uint32_t>(_max_counter));
  // The IN subquery may lead SQLite through the anchors first, so the rows are put back into rowid
  // order.
  return read_in_stored_order<rows::measurement>(*query, make_measurement);
}

std::vector<internal_storage::measurement> internal_storage_impl::get_temporary_measurements() {
  auto query = m_statements.get(temporary_measurements);
  return read_measurements(*query);
}

internal_storage::data_version internal_storage_impl::get_data_version() {
  data_version version;
  version.changes = sqlite3_total_changes64(m_database.getHandle());
  auto query = m_statements.get("PRAGMA data_version;");
  query->executeStep();
  version.commits = query->getColumn(0).getInt64();
  return version;
}

std::vector<internal_storage::project_figures> internal_storage_impl::get_project_figures() {
  // Counted here in one pass over each table: grouping the pairs by project
  // in SQLite joined and sorted every row, several times slower.
  std::vector<project_figures> figures;
  // Maps each project uid to its index in figures. figures itself follows project_uid order from
  // the query.
  std::unordered_map<std::string, std::size_t> places;  // by project uid
  {
    auto query = m_statements.get("SELECT project_uid FROM projects ORDER BY project_uid;");
    while (query->executeStep()) {
      places.emplace(query->getColumn(0).getText(), figures.size());
      // If a uid repeated, emplace would keep the first index and leave the later entry with zero
      // counts.
      figures.emplace_back().project_uid = query->getColumn(0).getText();
    }
  }
  // Maps the id of each anchor whose project is stored to that project's index in figures.
  std::unordered_map<int64_t, std::size_t> project_of_anchor;
  {
    auto query = m_statements.get("SELECT anchor_id, project_uid FROM anchors;");
    while (query->executeStep()) {
      // An anchor of a project that is no longer stored counts nowhere.
      if (const auto found = places.find(query->getColumn(1).getText()); found != places.end()) {
        ++figures[found->second].anchors;
        project_of_anchor.emplace(query->getColumn(0).getInt64(), found->second);
      }
    }
  }
  // The adjusted average counts as present as count_measurements counts it.
  auto query = m_statements.get(R"(
    SELECT anchor_id_1, flags & 1 /* temporary */, typeof(timestamp) = 'integer'
        FROM measurements;
)");
  while (query->executeStep()) {
    // A pair is attributed only by anchor_id_1, its larger id. Pairs whose larger anchor belongs
    // to no stored project are skipped.
    const auto found = project_of_anchor.find(query->getColumn(0).getInt64());
    if (found == project_of_anchor.end()) {
      continue;
    }
    auto& project = figures[found->second];
    if (query->getColumn(1).getInt() != 0) {
      ++project.temporary_pairs;
    } else {
      ++project.permanent_pairs.total;
      // For example, rows (temporary), (permanent, integer time) and (permanent, NULL time) in one
      // project give temporary_pairs 1, permanent total 2 and with_adjusted_average 1.
      project.permanent_pairs.with_adjusted_average += query->getColumn(2).getInt() != 0 ? 1 : 0;
    }
  }
  return figures;
}

}  // namespace kavo::svel
