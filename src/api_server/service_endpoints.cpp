#include <cstdint>
#include <map>
#include <stdexcept>
#include <vector>

#include "api_server/service.h"
#include "core/timestamp.h"
#include "internal_storage/history.h"

namespace kavo::svel {

namespace {

namespace http = boost::beast::http;

constexpr int max_history_count = 65535;

// Stored times are whole seconds.
Json::Value time_text(std::int64_t _seconds) {
  return libs::core::timestamp(static_cast<time_t>(_seconds), 0).to_json_string();
}

// _ts and _lqi are shared by both anchors of a pair: made once per pair.
Json::Value neighbor_object(const std::string& _uid, const std::string& _mac, std::uint32_t _node_id,
                            const Json::Value& _ts, const Json::Value& _lqi) {
  Json::Value neighbor(Json::objectValue);
  neighbor["uid"] = _uid;
  neighbor["mac"] = _mac;
  neighbor["node_id"] = Json::UInt(_node_id);
  neighbor["ts"] = _ts;
  neighbor["lqi"] = _lqi;
  return neighbor;
}

struct anchor_t {
  std::uint32_t node_id = 0;
  std::string mac;
  std::string area_uid;
  Json::Value j_neighbors{Json::arrayValue};
};

using anchor_map = std::map<std::string, anchor_t>;

anchor_map map_by_uid(const std::vector<internal_storage::saved_anchor>& _anchors) {
  anchor_map anchors;
  for (const auto& saved : _anchors) {
    anchors.emplace(saved.body.anchor_uid, anchor_t{saved.body.node_id, saved.body.mac, saved.body.area_uid});
  }
  return anchors;
}

}  // namespace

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
  anchor_map scope;
  if (selection.all_neighbors) {
    scope = map_by_uid(selection.anchor_uids.empty()
                           ? requested
                           : get_selected_anchors(_project_uid, anchor_selection{selection.area_uid, {}, true}));
  }
  const auto pairs = m_internal_storage.get_extended_measurements(requested_ids);
  anchor_map anchors = map_by_uid(requested);

  for (const auto& pair : pairs) {
    if (!selection.all_neighbors && !pair.adjusted_average_measurement.lqi) {
      continue;
    }
    const auto& adjusted = pair.adjusted_average_measurement;
    const Json::Value ts = adjusted.timestamp ? time_text(*adjusted.timestamp) : Json::Value();
    const Json::Value lqi = adjusted.lqi ? Json::Value(Json::UInt(*adjusted.lqi)) : Json::Value();
    const auto first = anchors.find(pair.anchor_1.uid);
    if (first != anchors.end()) {
      first->second.j_neighbors.append(
          neighbor_object(pair.anchor_2.uid, pair.anchor_2.mac, pair.anchor_2.node_id, ts, lqi));
    }
    const auto second = anchors.find(pair.anchor_2.uid);
    if (second != anchors.end()) {
      second->second.j_neighbors.append(
          neighbor_object(pair.anchor_1.uid, pair.anchor_1.mac, pair.anchor_1.node_id, ts, lqi));
    }
  }

  const Json::Value null;
  Json::Value list(Json::arrayValue);
  for (auto& [uid, anchor] : anchors) {
    if (selection.all_neighbors) {
      std::set<std::string> listed{uid};
      for (const auto& neighbor : anchor.j_neighbors) {
        listed.insert(neighbor["uid"].asString());
      }
      for (const auto& [scope_uid, other] : scope) {
        if (listed.count(scope_uid) == 0) {
          anchor.j_neighbors.append(neighbor_object(scope_uid, other.mac, other.node_id, null, null));
        }
      }
    }
    Json::Value entry(Json::objectValue);
    entry["uid"] = uid;
    entry["mac"] = anchor.mac;
    entry["area_uid"] = anchor.area_uid;
    entry["node_id"] = Json::UInt(anchor.node_id);
    entry["neighbors"] = std::move(anchor.j_neighbors);
    list.append(std::move(entry));
  }
  Json::Value answer(Json::objectValue);
  answer["anchors"] = std::move(list);
  return json_response(_request, http::status::ok, answer);
}

http_response service::delete_neighbors(const http_request& _request, const std::string& _project_uid,
                                        const query_parameters& _parameters) {
  anchor_selection selection;
  if (const auto refusal = read_selection(_parameters, false, selection)) {
    return text_response(_request, http::status::bad_request, *refusal);
  }
  for (const auto& saved : get_selected_anchors(_project_uid, selection)) {
    m_internal_storage.clear_measurements(saved.id);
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
  if (!anchor || anchor->body.project_uid != _project_uid) {
    return response(_request, http::status::not_found);
  }
  auto pairs = m_internal_storage.get_extended_measurements({anchor->id});
  std::set<std::string> remaining;
  for (const auto& saved : m_internal_storage.get_anchors(_project_uid, {}, boost::none)) {
    remaining.insert(saved.body.anchor_uid);
  }
  remaining.erase(anchor_uid);

  Json::Value neighbors(Json::arrayValue);
  for (auto& pair : pairs) {
    const auto& partner = pair.anchor_1.node_id == anchor->body.node_id ? pair.anchor_2 : pair.anchor_1;
    remaining.erase(partner.uid);
    const history entries(pair.data);
    const std::size_t size = entries.size();
    Json::Value list(Json::arrayValue);
    for (std::size_t index = size > std::size_t(count) ? size - count : 0; index < size; ++index) {
      const auto entry = entries[index];
      Json::Value item(Json::objectValue);
      item["lqi"] = entry->lqi ? Json::Value(Json::UInt(*entry->lqi)) : Json::Value();
      item["ts"] = time_text(static_cast<std::int64_t>(entry->ts));
      list.append(std::move(item));
    }
    Json::Value neighbor(Json::objectValue);
    neighbor["uid"] = partner.uid;
    neighbor["history"] = std::move(list);
    neighbors.append(std::move(neighbor));
  }
  for (const auto& uid : remaining) {
    Json::Value neighbor(Json::objectValue);
    neighbor["uid"] = uid;
    neighbor["history"] = Json::Value(Json::arrayValue);
    neighbors.append(std::move(neighbor));
  }
  Json::Value answer(Json::objectValue);
  answer["neighbors"] = std::move(neighbors);
  return json_response(_request, http::status::ok, answer);
}

http_response service::get_state(const http_request& _request, const std::string& _project_uid) {
  const auto ids = m_internal_storage.get_anchors_ids(_project_uid);
  Json::Value answer(Json::objectValue);
  answer["anchors"] = Json::UInt(ids.size());
  std::uint32_t total = 0;
  std::uint32_t completed = 0;
  for (const auto& pair : m_internal_storage.get_measurements(ids)) {
    if (pair.temporary) {
      continue;
    }
    ++total;
    if (pair.adjusted_average_measurement.timestamp) {
      ++completed;
    }
  }
  if (total > 0) {
    answer["measurement_progress"] = Json::UInt(completed * 100 / total);
    if (completed < total) {
      answer["estimated_time_remaining"] = calculate_estimated_time_remaining(total - completed);
    }
  }
  return json_response(_request, http::status::ok, answer);
}

}  // namespace kavo::svel
