#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "api_server/json_writer.h"
#include "api_server/service.h"
#include "internal_storage/history.h"

namespace kavo::svel {

namespace {

namespace http = boost::beast::http;

constexpr int max_history_count = 65535;

// An anchor as somebody's neighbour. A neighbour object is
// {"lqi":…,"mac":…,"node_id":…,"ts":…,"uid":…}: lqi and ts belong to the
// pair, the rest to the anchor, so the anchor's parts are written once.
struct neighbor_text {
  std::string mac_and_node_id;  // "mac":"…","node_id":…,
  std::string uid;              // "uid":"…"}
};

neighbor_text make_neighbor_text(const std::string& _uid, const std::string& _mac, std::uint32_t _node_id) {
  neighbor_text text;
  text.mac_and_node_id = "\"mac\":";
  append_json_string(text.mac_and_node_id, _mac);
  text.mac_and_node_id += ",\"node_id\":" + std::to_string(_node_id) + ",";
  text.uid = "\"uid\":";
  append_json_string(text.uid, _uid);
  text.uid += '}';
  return text;
}

// The neighbour texts of the anchors met in the pairs, by uid.
class neighbor_texts {
 public:
  const neighbor_text& of(const internal_storage::extended_measurement::anchor& _anchor) {
    auto found = m_texts.find(_anchor.uid);
    if (found == m_texts.end()) {
      found = m_texts.emplace(_anchor.uid, make_neighbor_text(_anchor.uid, _anchor.mac, _anchor.node_id)).first;
    }
    return found->second;
  }

 private:
  std::unordered_map<std::string, neighbor_text> m_texts;
};

// Neighbour objects of one anchor, separated by commas.
void append_neighbor(std::string& _list, const std::string& _pair_lqi, const neighbor_text& _anchor,
                     const std::string& _pair_ts) {
  if (!_list.empty()) {
    _list += ',';
  }
  _list += _pair_lqi;
  _list += _anchor.mac_and_node_id;
  _list += _pair_ts;
  _list += _anchor.uid;
}

struct anchor_t {
  std::uint32_t node_id = 0;
  std::string mac;
  std::string area_uid;
  std::string neighbors;     // neighbour objects, separated by commas
  std::vector<bool> listed;  // by position in the scope: already among the neighbours
};

using anchor_map = std::map<std::string, anchor_t>;

anchor_map map_by_uid(const std::vector<internal_storage::saved_anchor>& _anchors) {
  anchor_map anchors;
  for (const auto& saved : _anchors) {
    anchors.emplace(saved.body.anchor_uid, anchor_t{saved.body.node_id, saved.body.mac, saved.body.area_uid, {}, {}});
  }
  return anchors;
}

// An anchor of the scope: its position in uid order, and its object as a
// neighbour never measured, for the anchors that lack it.
struct scope_anchor {
  std::size_t position = 0;
  std::string unmeasured;
};

std::map<std::string, scope_anchor> map_scope(const std::vector<internal_storage::saved_anchor>& _anchors) {
  std::map<std::string, scope_anchor> scope;
  for (const auto& saved : _anchors) {
    const auto text = make_neighbor_text(saved.body.anchor_uid, saved.body.mac, saved.body.node_id);
    scope[saved.body.anchor_uid].unmeasured = "{\"lqi\":null," + text.mac_and_node_id + "\"ts\":null," + text.uid;
  }
  std::size_t position = 0;
  for (auto& [uid, entry] : scope) {
    entry.position = position++;
  }
  return scope;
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
  std::map<std::string, scope_anchor> scope;
  if (selection.all_neighbors) {
    scope = map_scope(selection.anchor_uids.empty()
                          ? requested
                          : get_selected_anchors(_project_uid, anchor_selection{selection.area_uid, {}, true}));
  }
  const auto pairs = m_internal_storage.get_extended_measurements(requested_ids);
  anchor_map anchors = map_by_uid(requested);
  for (auto& [uid, anchor] : anchors) {
    anchor.listed.assign(scope.size(), false);
    if (const auto in_scope = scope.find(uid); in_scope != scope.end()) {
      anchor.listed[in_scope->second.position] = true;
    }
  }

  // Adds _partner to the neighbours of _anchor_uid when that one was requested.
  neighbor_texts texts;
  const auto add = [&](const std::string& _anchor_uid, const internal_storage::extended_measurement::anchor& _partner,
                       const std::string& _lqi, const std::string& _ts) {
    const auto found = anchors.find(_anchor_uid);
    if (found == anchors.end()) {
      return;
    }
    append_neighbor(found->second.neighbors, _lqi, texts.of(_partner), _ts);
    if (const auto in_scope = scope.find(_partner.uid); in_scope != scope.end()) {
      found->second.listed[in_scope->second.position] = true;
    }
  };
  std::string lqi;
  std::string ts;
  for (const auto& pair : pairs) {
    const auto& adjusted = pair.adjusted_average_measurement;
    if (!selection.all_neighbors && !adjusted.lqi) {
      continue;
    }
    lqi = "{\"lqi\":" + (adjusted.lqi ? std::to_string(*adjusted.lqi) : std::string("null")) + ",";
    ts = "\"ts\":";
    if (adjusted.timestamp) {
      append_json_time(ts, *adjusted.timestamp);
    } else {
      ts += "null";
    }
    ts += ',';
    add(pair.anchor_1.uid, pair.anchor_2, lqi, ts);
    add(pair.anchor_2.uid, pair.anchor_1, lqi, ts);
  }

  std::size_t scope_bytes = 0;
  for (const auto& [uid, other] : scope) {
    scope_bytes += other.unmeasured.size() + 1;
  }
  std::size_t answer_bytes = 16;
  for (const auto& [uid, anchor] : anchors) {
    answer_bytes +=
        128 + uid.size() + anchor.mac.size() + anchor.area_uid.size() + anchor.neighbors.size() + scope_bytes;
  }
  json_writer answer;
  answer.reserve(answer_bytes);
  answer.begin_object().key("anchors").begin_array();
  for (const auto& [uid, anchor] : anchors) {
    answer.begin_object();
    answer.key("area_uid").value(anchor.area_uid);
    answer.key("mac").value(anchor.mac);
    answer.key("neighbors").begin_array();
    if (!anchor.neighbors.empty()) {
      answer.raw(anchor.neighbors);
    }
    for (const auto& [scope_uid, other] : scope) {
      if (!anchor.listed[other.position]) {
        answer.raw(other.unmeasured);
      }
    }
    answer.end_array();
    answer.key("node_id").value(std::uint64_t{anchor.node_id});
    answer.key("uid").value(uid);
    answer.end_object();
  }
  answer.end_array().end_object();
  return json_response(_request, http::status::ok, answer.take());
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

  json_writer answer;
  answer.begin_object().key("neighbors").begin_array();
  for (auto& pair : pairs) {
    const auto& partner = pair.anchor_1.node_id == anchor->body.node_id ? pair.anchor_2 : pair.anchor_1;
    remaining.erase(partner.uid);
    const history entries(pair.data);
    const std::size_t size = entries.size();
    answer.begin_object().key("history").begin_array();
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
