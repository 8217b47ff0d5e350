#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The rows the storage reads, each as one column list beside the enum that
// reads it. The enum's values are the names' places in the list, found when
// compiling: a name that is not in the list does not compile, so the list and
// the positional reads cannot drift apart.
namespace kavo::svel::storage_rows {

namespace detail {

constexpr bool is_space(char _c) {
  return _c == ' ' || _c == '\n';
}

constexpr std::string_view trimmed(std::string_view _text) {
  while (!_text.empty() && is_space(_text.front())) {
    _text.remove_prefix(1);
  }
  while (!_text.empty() && is_space(_text.back())) {
    _text.remove_suffix(1);
  }
  return _text;
}

// The name an item of a select list gives its column: "x AS name", "t.name" or "name".
constexpr std::string_view column_name(std::string_view _item) {
  _item = trimmed(_item);
  if (const auto as = _item.rfind(" AS "); as != std::string_view::npos) {
    return trimmed(_item.substr(as + 4));
  }
  if (const auto dot = _item.rfind('.'); dot != std::string_view::npos) {
    return _item.substr(dot + 1);
  }
  return _item;
}

}  // namespace detail

// The place of _name in the comma-separated _list; not a constant (so not
// compiled) when the list has no such column.
constexpr int position(std::string_view _list, std::string_view _name) {
  int index = 0;
  while (true) {
    const auto comma = _list.find(',');
    if (detail::column_name(_list.substr(0, comma)) == _name) {
      return index;
    }
    if (comma == std::string_view::npos) {
      throw "no such column in the list";
    }
    _list.remove_prefix(comma + 1);
    ++index;
  }
}

struct project {
  static constexpr std::string_view list = "project_uid, last_req_ts";
  enum column : int {
    project_uid = position(list, "project_uid"),
    last_req_ts = position(list, "last_req_ts"),
  };
};

struct area {
  static constexpr std::string_view list =
      "area_uid, project_uid, disabled, expiration_timeout, number_of_requests, timeout_waiting_for_response, "
      "timeout_between_requests, number_of_anchors_in_request, history_size, last_req_ts";
  enum column : int {
    area_uid = position(list, "area_uid"),
    project_uid = position(list, "project_uid"),
    disabled = position(list, "disabled"),
    expiration_timeout = position(list, "expiration_timeout"),
    number_of_requests = position(list, "number_of_requests"),
    timeout_waiting_for_response = position(list, "timeout_waiting_for_response"),
    timeout_between_requests = position(list, "timeout_between_requests"),
    number_of_anchors_in_request = position(list, "number_of_anchors_in_request"),
    history_size = position(list, "history_size"),
    last_req_ts = position(list, "last_req_ts"),
  };
};

struct anchor {
  static constexpr std::string_view list =
      "anchor_id, anchor_uid, project_uid, mac, node_id, area_uid, last_req_ts, last_param_req_ts, "
      "parameter_requested, x, y, z, battery";
  enum column : int {
    anchor_id = position(list, "anchor_id"),
    anchor_uid = position(list, "anchor_uid"),
    project_uid = position(list, "project_uid"),
    mac = position(list, "mac"),
    node_id = position(list, "node_id"),
    area_uid = position(list, "area_uid"),
    last_req_ts = position(list, "last_req_ts"),
    last_param_req_ts = position(list, "last_param_req_ts"),
    parameter_requested = position(list, "parameter_requested"),
    x = position(list, "x"),
    y = position(list, "y"),
    z = position(list, "z"),
    battery = position(list, "battery"),
  };
};

// Bits of measurements.flags.
constexpr unsigned temporary_flag = 1u << 0;
constexpr unsigned battery_flag = 1u << 1;
// The statements spell these bits as numbers ("flags & 1", "flags >> 1"): the
// partial index of temporary pairs serves only a query whose condition has
// its very text. Moving a bit means rewriting them.
static_assert(temporary_flag == 1u && battery_flag == 2u, "the SQL texts of the storage spell the flag bits");

struct measurement {
  static constexpr std::string_view list =
      "anchor_id_1, anchor_id_2, data, lqi, timestamp, flags, req_count, req_ts, rowid";
  enum column : int {
    anchor_id_1 = position(list, "anchor_id_1"),
    anchor_id_2 = position(list, "anchor_id_2"),
    data = position(list, "data"),
    lqi = position(list, "lqi"),
    timestamp = position(list, "timestamp"),
    flags = position(list, "flags"),
    req_count = position(list, "req_count"),
    req_ts = position(list, "req_ts"),
    rowid = position(list, "rowid"),  // the stored order
  };
};

// A pair joined with its two anchors, anchor_1 of anchor_id_1 and anchor_2 of anchor_id_2.
struct extended_measurement {
  static constexpr std::string_view list =
      "anchor_1.anchor_uid AS anchor_1_uid, anchor_1.mac AS anchor_1_mac, anchor_1.node_id AS anchor_1_node_id, "
      "anchor_2.anchor_uid AS anchor_2_uid, anchor_2.mac AS anchor_2_mac, anchor_2.node_id AS anchor_2_node_id, "
      "measurements.data, measurements.lqi, measurements.timestamp, measurements.rowid";
  enum column : int {
    anchor_1_uid = position(list, "anchor_1_uid"),
    anchor_1_mac = position(list, "anchor_1_mac"),
    anchor_1_node_id = position(list, "anchor_1_node_id"),
    anchor_2_uid = position(list, "anchor_2_uid"),
    anchor_2_mac = position(list, "anchor_2_mac"),
    anchor_2_node_id = position(list, "anchor_2_node_id"),
    data = position(list, "data"),
    lqi = position(list, "lqi"),
    timestamp = position(list, "timestamp"),
    rowid = position(list, "rowid"),  // the pair's stored order
  };
};

// "SELECT <list> <rest>": one statement that reads a row kind.
inline std::string select(std::string_view _list, std::string_view _rest) {
  std::string text = "SELECT ";
  text.append(_list);
  text += ' ';
  text.append(_rest);
  return text;
}

}  // namespace kavo::svel::storage_rows
