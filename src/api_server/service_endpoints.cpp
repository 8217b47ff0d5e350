/*
 * Serves the four endpoints that the routing in service.cpp reaches. The neighbour listing reads
 * the selected anchors and their pair measurements, then groups each pair under both of its
 * requested anchors. With all_neighbors, every scope anchor with no pair is added as a pre-written
 * never-measured entry. The answer is streamed through json_writer with a reserved size. Deleting
 * clears the measurements of each selected anchor. History writes the latest entries of each pair
 * plus empty histories for the project's unpaired anchors. State reports the anchor count, the
 * percentage of pairs with an adjusted average and a time estimate.
 */
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_server/json_writer.h"
#include "api_server/service.h"
#include "internal_storage/history.h"

namespace kavo::svel {

namespace {

namespace http = boost::beast::http;

// Both the default number of history entries per pair and the largest one accepted.
constexpr int max_history_count = 65535;

using anchor_ref = internal_storage::extended_measurement::anchor;

// One entry of an anchor's neighbour list: the partner and what the pair holds.
struct neighbor {
  // Only references: each neighbour points into the pairs and scope of get_neighbors, which live
  // until the answer is written.
  const anchor_ref& partner;
  const internal_storage::lqi_measurment& measured;
};

// Default-constructed, so both its lqi and timestamp are empty and each is written as null.
const internal_storage::lqi_measurment never_measured;

// A requested anchor and its neighbours, in the answer's order.
struct requested_anchor {
  const internal_storage::anchor& body;
  std::vector<neighbor> neighbors;
  std::vector<bool> listed;  // by position in the scope: already among the neighbours
};

// The anchors of the scope, in uid order: with all_neighbors each requested
// anchor lists those it has no pair with as never measured, an object
// written once for all of them.
struct scope_anchor {
  std::size_t position = 0;
  anchor_ref anchor;
  boost::optional<written_json> unmeasured;
};

// Positions are given only after every insertion, because the map sorts by uid. A repeated uid
// keeps one entry, so positions run from 0 to the number of distinct uids minus one.
std::map<std::string, scope_anchor> map_scope(const std::vector<internal_storage::saved_anchor>& _anchors) {
  std::map<std::string, scope_anchor> scope;
  for (const auto& saved : _anchors) {
    scope[saved.body.anchor_uid].anchor = {saved.body.anchor_uid, saved.body.mac, saved.body.node_id};
  }
  std::size_t position = 0;
  for (auto& [uid, entry] : scope) {
    entry.position = position++;
  }
  return scope;
}

void write_neighbor(json_writer& _answer, const neighbor& _neighbor);

// Written once per scope anchor, then copied into every requested anchor that has no pair with it.
written_json unmeasured_neighbor(const anchor_ref& _anchor) {
  json_writer written;
  write_neighbor(written, {_anchor, never_measured});
  return written.take_value();
}

// Keys are written in sorted order: lqi, mac, node_id, ts, uid. A missing lqi or timestamp is
// written as null.
void write_neighbor(json_writer& _answer, const neighbor& _neighbor) {
  _answer.begin_object().key("lqi");
  if (_neighbor.measured.lqi) {
    _answer.value(std::uint64_t{*_neighbor.measured.lqi});
  } else {
    _answer.null();
  }
  _answer.key("mac").value(_neighbor.partner.mac);
  _answer.key("node_id").value(std::uint64_t{_neighbor.partner.node_id});
  _answer.key("ts");
  if (_neighbor.measured.timestamp) {
    _answer.time(*_neighbor.measured.timestamp);
  } else {
    _answer.null();
  }
  _answer.key("uid").value(_neighbor.partner.uid);
  _answer.end_object();
}

}  // namespace

// Stops at the first bad parameter and leaves _selection partly filled. Repeated "anchor_uid[]"
// values collapse in the set. "all_neighbors" is taken with or without a value and its value is
// ignored. Where it is not allowed, as for deleting, it is an unknown parameter.
boost::optional<std::string> service::read_selection(const query_parameters& _parameters, bool _all_neighbors_allowed,
                                                     anchor_selection& _selection) {
  for (const auto& parameter : _parameters) {
    if (parameter.key == "area_uid") {
      if (!parameter.has_value) {
        return std::string("\"area_uid\" Has no value");
      }
      if (!_selection.area_uid.empty()) {
        return std::string("Repetition of \"area_uid\"");
      }
      _selection.area_uid = parameter.value;
    } else if (parameter.key == "anchor_uid[]") {
      if (!parameter.has_value) {
        return std::string("\"anchor_uid[]\" Has no value");
      }
      _selection.anchor_uids.insert(parameter.value);
    } else if (_all_neighbors_allowed && parameter.key == "all_neighbors") {
      _selection.all_neighbors = true;
    } else {
      return "Unknown parameter:" + parameter.key;
    }
  }
  return boost::none;
}

std::vector<internal_storage::saved_anchor> service::get_selected_anchors(const std::string& _project_uid,
                                                                          const anchor_selection& _selection) {
  // An empty area uid means no area filter; the uid set is passed as it stands.
  return m_internal_storage.get_anchors(
      _project_uid, _selection.anchor_uids,
      _selection.area_uid.empty() ? boost::none : boost::optional<const std::string&>(_selection.area_uid));
}

http_response service::get_neighbors(const http_request& _request, const std::string& _project_uid,
                                     const query_parameters& _parameters) {
  anchor_selection selection;
  if (const auto refusal = read_selection(_parameters, true, selection)) {
    return text_response(_request, http::status::bad_request, *refusal);
  }
  const auto requested = get_selected_anchors(_project_uid, selection);
  std::vector<int> requested_ids;
  for (const auto& saved : requested) {
    requested_ids.push_back(saved.id);
  }
  // The scope only matters for the anchors without a pair; without a uid
  // filter it is what was requested, read once.
  std::map<std::string, scope_anchor> scope;
  // With a uid filter the scope is read again with the uid set dropped but the area kept, so the
  // unmeasured entries cover the whole area, not just the requested anchors.
  if (selection.all_neighbors) {
    scope = map_scope(selection.anchor_uids.empty()
                          ? requested
                          : get_selected_anchors(_project_uid, anchor_selection{selection.area_uid, {}, true}));
  }
  const auto pairs = m_internal_storage.get_extended_measurements(requested_ids);

  std::map<std::string, requested_anchor> anchors;
  for (const auto& saved : requested) {
    // Keyed by uid, so the answer lists anchors in uid order; emplace keeps the first entry if a
    // uid repeats.
    auto& anchor = anchors.emplace(saved.body.anchor_uid, requested_anchor{saved.body, {}, {}}).first->second;
    // Every flag starts false, and the anchor's own position is set true so it never lists itself
    // as unmeasured.
    anchor.listed.assign(scope.size(), false);
    if (const auto in_scope = scope.find(saved.body.anchor_uid); in_scope != scope.end()) {
      anchor.listed[in_scope->second.position] = true;
    }
  }
  // Lists _partner among the neighbours of _anchor_uid when that one was requested.
  const auto add = [&](const std::string& _anchor_uid, const anchor_ref& _partner,
                       const internal_storage::lqi_measurment& _measured) {
    // A side that was not requested is skipped. A pair between two requested anchors is listed
    // under both.
    const auto found = anchors.find(_anchor_uid);
    if (found == anchors.end()) {
      return;
    }
    found->second.neighbors.push_back({_partner, _measured});
    if (const auto in_scope = scope.find(_partner.uid); in_scope != scope.end()) {
      found->second.listed[in_scope->second.position] = true;
    }
  };
  for (const auto& pair : pairs) {
    // Without all_neighbors a pair with no adjusted lqi is left out; with it the pair is listed,
    // its lqi null.
    if (!selection.all_neighbors && !pair.adjusted_average_measurement.lqi) {
      continue;
    }
    add(pair.anchor_1.uid, pair.anchor_2, pair.adjusted_average_measurement);
    add(pair.anchor_2.uid, pair.anchor_1, pair.adjusted_average_measurement);
  }
  // Each requested anchor lists, after its pairs, the scope's anchors it has
  // none with.
  std::size_t neighbor_count = 0;
  // Counts the entries written, for the reserve below. Example: with a scope of 5 and an anchor
  // with 2 paired partners in it, the anchor writes 2 pairs and 5-1-2 = 2 unmeasured entries.
  for (auto& [uid, anchor] : anchors) {
    for (const auto& [scope_uid, other] : scope) {
      neighbor_count += anchor.listed[other.position] ? 0 : 1;
    }
    neighbor_count += anchor.neighbors.size();
  }
  for (auto& [uid, other] : scope) {
    // Written for every scope anchor, even one that every requested anchor has a pair with.
    other.unmeasured = unmeasured_neighbor(other.anchor);
  }

  json_writer answer;
  // A neighbour object takes about 120 bytes: an answer of a megabyte grows once.
  answer.reserve(64 + 160 * anchors.size() + 128 * neighbor_count);
  answer.begin_object().key("anchors").begin_array();
  for (const auto& [uid, anchor] : anchors) {
    answer.begin_object();
    answer.key("area_uid").value(anchor.body.area_uid);
    answer.key("mac").value(anchor.body.mac);
    answer.key("neighbors").begin_array();
    for (const auto& entry : anchor.neighbors) {
      write_neighbor(answer, entry);
    }
    for (const auto& [scope_uid, other] : scope) {
      if (!anchor.listed[other.position]) {
        // Each missing partner gets the same pre-written object, after the anchor's measured
        // pairs.
        answer.value(*other.unmeasured);
      }
    }
    answer.end_array();
    answer.key("node_id").value(std::uint64_t{anchor.body.node_id});
    answer.key("uid").value(uid);
    answer.end_object();
  }
  answer.end_array().end_object();
  return json_response(_request, http::status::ok, answer.take());
}

// Deleting answers 204 even when no anchor matched; the result of each clearing is not looked at.
http_response service::delete_neighbors(const http_request& _request, const std::string& _project_uid,
                                        const query_parameters& _parameters) {
  anchor_selection selection;
  if (const auto refusal = read_selection(_parameters, false, selection)) {
    return text_response(_request, http::status::bad_request, *refusal);
  }
  for (const auto& saved : get_selected_anchors(_project_uid, selection)) {
    // An anchor without pairs is cleared as well as one with them.
    static_cast<void>(m_internal_storage.clear_measurements(saved.id));
  }
  return text_response(_request, http::status::no_content, std::string());
}

http_response service::get_history(const http_request& _request, const std::string& _project_uid,
                                   const query_parameters& _parameters) {
  std::string anchor_uid;
  int count = max_history_count;
  for (const auto& parameter : _parameters) {
    if (parameter.key == "anchor_uid") {
      if (!parameter.has_value) {
        return text_response(_request, http::status::bad_request, "\"anchor_uid\" Has no value");
      }
      if (!anchor_uid.empty()) {
        return text_response(_request, http::status::bad_request, "Repetition of \"anchor_uid\"");
      }
      anchor_uid = parameter.value;
    } else if (parameter.key == "history") {
      if (!parameter.has_value) {
        return text_response(_request, http::status::bad_request, "\"history\" Has no value");
      }
      try {
        // std::stoi takes a leading number: "12abc" gives 12, while "abc" throws invalid_argument.
        // An out-of-range value like "99999999999" becomes 0, so the range check below refuses it.
        count = std::stoi(parameter.value);
      } catch (const std::invalid_argument&) {
        return text_response(_request, http::status::bad_request, "Invalid argument of \"history\"");
      } catch (const std::out_of_range&) {
        count = 0;
      }
      if (count < 1 || count > max_history_count) {
        return text_response(_request, http::status::bad_request, "\"history\" Out of range");
      }
    } else {
      return text_response(_request, http::status::bad_request, "Unknown parameter:" + parameter.key);
    }
  }
  if (anchor_uid.empty()) {
    return text_response(_request, http::status::bad_request, "\"anchor_uid\" is required");
  }
  const auto anchor = m_internal_storage.get_anchor(anchor_uid);
  // An anchor of another project is answered 404, the same as a missing uid.
  if (!anchor || anchor->body.project_uid != _project_uid) {
    return response(_request, http::status::not_found);
  }
  auto pairs = m_internal_storage.get_extended_measurements({anchor->id});
  std::set<std::string> remaining;
  // Every other anchor of the project starts as remaining. Each one found as a partner is removed,
  // and those left are written after the pairs with empty histories, in uid order.
  for (const auto& saved : m_internal_storage.get_anchors(_project_uid, {}, boost::none)) {
    remaining.insert(saved.body.anchor_uid);
  }
  remaining.erase(anchor_uid);

  json_writer answer;
  answer.begin_object().key("neighbors").begin_array();
  for (auto& pair : pairs) {
    // The partner is told apart by node_id, not by uid.
    const auto& partner = pair.anchor_1.node_id == anchor->body.node_id ? pair.anchor_2 : pair.anchor_1;
    remaining.erase(partner.uid);
    const history entries(pair.data);
    const std::size_t size = entries.size();
    answer.begin_object().key("history").begin_array();
    // Writes only the last count entries: with 10 entries and count 3, indexes 7 to 9.
    for (std::size_t index = size > std::size_t(count) ? size - count : 0; index < size; ++index) {
      const auto entry = entries[index];
      answer.begin_object().key("lqi");
      if (entry->lqi) {
        answer.value(std::uint64_t{*entry->lqi});
      } else {
        answer.null();
      }
      answer.key("ts").time(static_cast<std::int64_t>(entry->ts));
      answer.end_object();
    }
    answer.end_array();
    answer.key("uid").value(partner.uid);
    answer.end_object();
  }
  for (const auto& uid : remaining) {
    answer.begin_object().key("history").begin_array().end_array().key("uid").value(uid).end_object();
  }
  answer.end_array().end_object();
  return json_response(_request, http::status::ok, answer.take());
}

// Example: 40 pairs with 30 adjusted give 75 and an estimate for the 10 left. With no pairs only
// "anchors" is written, and with all done there is no estimate.
http_response service::get_state(const http_request& _request, const std::string& _project_uid) {
  const auto ids = m_internal_storage.get_anchors_ids(_project_uid);
  Json::Value answer(Json::objectValue);
  answer["anchors"] = Json::UInt(ids.size());
  const auto counts = m_internal_storage.count_measurements(ids);
  const std::uint32_t total = counts.total;
  const std::uint32_t completed = counts.with_adjusted_average;
  if (total > 0) {
    answer["measurement_progress"] = Json::UInt(completed * 100 / total);
    if (completed < total) {
      answer["estimated_time_remaining"] = calculate_estimated_time_remaining(total - completed);
    }
  }
  return json_response(_request, http::status::ok, answer);
}

}  // namespace kavo::svel
