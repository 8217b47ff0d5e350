/*
 * Gets svel's neighbours answer for one project from one of three places: a GET to the REST API, a
 * query of svel's SQLite file that builds the same JSON shape, or a saved JSON file. rest_api
 * splits the base URL once, at construction. For each call it opens a fresh connection, sends one
 * GET with the project and token headers, and returns the parsed body, prefixing every error with
 * the request. query_escaped prepares uids for the query strings callers build. The database
 * reader files each measurement row under whichever of its two anchors belongs to the project.
 */
#include "neighbors_source.h"

#include <cctype>
#include <chrono>
#include <map>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <json/reader.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/timestamp.h"
#include "read_only_database.h"

namespace kavo::svel::map {
namespace {

struct address {
  std::string host;
  std::string port;
};

address split_url(const std::string& _base_url) {
  const std::string scheme = "http://";
  if (_base_url.compare(0, scheme.size(), scheme) != 0)
    throw std::runtime_error("only http:// addresses are supported: " + _base_url);
  auto rest = _base_url.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  const auto colon = rest.rfind(':');
  if (rest.empty() || colon == 0)
    throw std::runtime_error("no host in " + _base_url);
  if (colon == std::string::npos)
    return {rest, "80"};
  return {rest.substr(0, colon), rest.substr(colon + 1)};
}

Json::Value parse(const std::string& _text, const std::string& _what) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream stream(_text);
  // The exception carries jsoncpp's error text after _what.
  if (!Json::parseFromStream(builder, stream, &value, &errors))
    throw std::runtime_error(_what + " is no JSON: " + errors);
  return value;
}

Json::Value get_json(const address& _address, const std::string& _target, const std::string& _project,
                     const std::string& _token) {
  namespace http = boost::beast::http;
  // Each call has its own io_context, resolver and stream, so no connection is reused between
  // requests.
  boost::asio::io_context context;
  boost::asio::ip::tcp::resolver resolver(context);
  boost::beast::tcp_stream stream(context);
  stream.expires_after(std::chrono::seconds(30));
  try {
    stream.connect(resolver.resolve(_address.host, _address.port));
    http::request<http::empty_body> request(http::verb::get, _target, 11);
    request.set(http::field::host, _address.host);
    request.set("X-User-Project", _project);
    if (!_token.empty())
      request.set("X-User-Token", _token);
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The limit is 256 MiB because an all_neighbors answer can reach tens of megabytes.
    parser.body_limit(256 * 1024 * 1024);
    http::read(stream, buffer, parser);
    const auto& response = parser.get();
    // Any status but 200 is an error carrying the status number and the body. It is a
    // runtime_error, so the handler below does not catch it, and rest_api::get adds the request in
    // front.
    if (response.result() != http::status::ok)
      throw std::runtime_error("answered " + std::to_string(response.result_int()) + " " + response.body());
    return parse(response.body(), "the answer");
  } catch (const boost::system::system_error& error) {
    // What failed and why, without the Boost source file and line that what() ends with.
    std::string text = error.what();
    // Only a text ending in ']' with a " [" before it is cut, from the last " [" on; other texts
    // pass unchanged.
    if (const auto location = text.rfind(" ["); location != std::string::npos && text.back() == ']')
      text.erase(location);
    throw std::runtime_error(text);
  }
}

std::string where(const address& _address, const std::string& _target, const std::string& _project) {
  return "GET http://" + _address.host + ":" + _address.port + _target + " (project " + _project + ")";
}

}  // namespace

// Example: "a b/c" becomes "a%20b%2Fc". Each byte is escaped on its own, so a byte 0xC3 becomes
// "%C3"; reading bytes as unsigned char keeps c >> 4 within the 16 digits.
std::string query_escaped(const std::string& _text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string result;
  for (const unsigned char c : _text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      result += static_cast<char>(c);
    } else {
      result += '%';
      result += digits[c >> 4];
      result += digits[c & 0x0f];
    }
  }
  return result;
}

rest_api::rest_api(const std::string& _base_url, std::string _token) : m_token(std::move(_token)) {
  // split_url throws here, so a bad base URL fails at construction, before any request is sent.
  const auto parts = split_url(_base_url);
  m_host = parts.host;
  m_port = parts.port;
}

Json::Value rest_api::get(const std::string& _target, const std::string& _project) const {
  const address to{m_host, m_port};
  try {
    // Transport errors and non-200 answers both arrive from get_json as runtime_error and get the
    // same request prefix.
    return get_json(to, _target, _project, m_token);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(where(to, _target, _project) + ": " + error.what());
  }
}

rest_neighbors_source_impl::rest_neighbors_source_impl(const std::string& _base_url, std::string _token)
    : m_api(_base_url, std::move(_token)) {}

Json::Value rest_neighbors_source_impl::read_neighbors(const std::string& _project) {
  return m_api.get("/api/anchors/neighbors?all_neighbors", _project);
}

namespace {

// svel's stored time (seconds) as its REST API writes it, by the same writer.
std::string time_text(std::int64_t _seconds) {
  std::string text;
  libs::core::timestamp(static_cast<time_t>(_seconds), 0).append_iso_8601(text, true, 'T', true);
  return text;
}

// _prefix picks the columns of one side of a join: "second_" reads second_uid, second_mac and
// second_node_id, and an empty prefix reads uid, mac and node_id.
Json::Value anchor_entry(SQLite::Statement& _row, const std::string& _prefix) {
  Json::Value entry;
  entry["uid"] = _row.getColumn((_prefix + "uid").c_str()).getString();
  entry["mac"] = _row.getColumn((_prefix + "mac").c_str()).getString();
  entry["node_id"] = Json::Int64(_row.getColumn((_prefix + "node_id").c_str()).getInt64());
  return entry;
}

}  // namespace

database_neighbors_source_impl::database_neighbors_source_impl(std::string _file) : m_file(std::move(_file)) {}

Json::Value database_neighbors_source_impl::read_neighbors(const std::string& _project) {
  return read_only_database(m_file, [&](SQLite::Database& _database) {
    SQLite::Statement anchors(_database,
                              "SELECT anchor_uid AS uid, mac, node_id, area_uid FROM anchors "
                              "WHERE project_uid = :project ORDER BY anchor_uid");
    anchors.bind(":project", _project);
    // Keyed by uid, so the answer lists anchors in ascending uid order. Each anchor starts with an
    // empty neighbors array, so one without pairs is still listed.
    std::map<std::string, Json::Value> listed;
    while (anchors.executeStep()) {
      auto entry = anchor_entry(anchors, "");
      entry["area_uid"] = anchors.getColumn("area_uid").getString();
      entry["neighbors"] = Json::Value(Json::arrayValue);
      listed[entry["uid"].asString()] = entry;
    }
    // A row is taken when either side is in the project and it has an LQI or a time;
    // build_network_map drops entries with neither anyway.
    SQLite::Statement pairs(_database,
                            "SELECT first.anchor_uid AS first_uid, first.mac AS first_mac, first.node_id AS "
                            "first_node_id, second.anchor_uid AS second_uid, second.mac AS second_mac, "
                            "second.node_id AS second_node_id, measurements.lqi AS lqi, measurements.timestamp AS "
                            "timestamp FROM measurements "
                            "JOIN anchors AS first ON first.anchor_id = measurements.anchor_id_1 "
                            "JOIN anchors AS second ON second.anchor_id = measurements.anchor_id_2 "
                            "WHERE (first.project_uid = :project OR second.project_uid = :project) "
                            "AND (measurements.lqi IS NOT NULL OR measurements.timestamp IS NOT NULL)");
    pairs.bind(":project", _project);
    while (pairs.executeStep()) {
      const auto lqi = pairs.getColumn("lqi");
      const auto timestamp = pairs.getColumn("timestamp");
      // Adds the _other side as a neighbour of the _own side, but only when the _own side is an
      // anchor of the project. For a row (A of P, X of Q), X is added under A, while the call for
      // X finds no listed entry and returns.
      const auto add = [&](const std::string& _own, const std::string& _other) {
        const auto found = listed.find(pairs.getColumn((_own + "uid").c_str()).getString());
        if (found == listed.end())
          return;
        auto entry = anchor_entry(pairs, _other);
        // NULL columns become JSON null, which lqi_member and the ts check in build_network_map
        // accept.
        entry["lqi"] = lqi.isNull() ? Json::Value() : Json::Value(lqi.getInt());
        entry["ts"] = timestamp.isNull() ? Json::Value() : Json::Value(time_text(timestamp.getInt64()));
        found->second["neighbors"].append(entry);
      };
      // A row is stored once, in one order of its anchors; the two calls list it under each anchor
      // of the project, as the REST answer does.
      add("first_", "second_");
      add("second_", "first_");
    }
    Json::Value answer;
    auto& list = answer["anchors"] = Json::Value(Json::arrayValue);
    for (auto& [uid, entry] : listed)
      list.append(std::move(entry));
    return answer;
  });
}

file_neighbors_source_impl::file_neighbors_source_impl(std::string _file) : m_file(std::move(_file)) {}

// The project is ignored and the file is returned as saved.
Json::Value file_neighbors_source_impl::read_neighbors(const std::string&) {
  // The file is read whole in binary before parsing, so a parse error is reported against m_file.
  std::ifstream file(m_file, std::ios::binary);
  if (!file)
    throw std::runtime_error("cannot read " + m_file);
  std::ostringstream text;
  text << file.rdbuf();
  return parse(text.str(), m_file);
}

}  // namespace kavo::svel::map
