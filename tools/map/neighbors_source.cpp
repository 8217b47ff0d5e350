#include "neighbors_source.h"

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <json/reader.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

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
  if (!Json::parseFromStream(builder, stream, &value, &errors))
    throw std::runtime_error(_what + " is no JSON: " + errors);
  return value;
}

Json::Value get_json(const address& _address, const std::string& _target, const std::string& _project,
                     const std::string& _token) {
  namespace http = boost::beast::http;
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
    parser.body_limit(256 * 1024 * 1024);
    http::read(stream, buffer, parser);
    const auto& response = parser.get();
    if (response.result() != http::status::ok)
      throw std::runtime_error("answered " + std::to_string(response.result_int()) + " " + response.body());
    return parse(response.body(), "the answer");
  } catch (const boost::system::system_error& error) {
    // What failed and why, without the Boost source file and line that what() ends with.
    std::string text = error.what();
    if (const auto location = text.rfind(" ["); location != std::string::npos && text.back() == ']')
      text.erase(location);
    throw std::runtime_error(text);
  }
}

std::string where(const address& _address, const std::string& _target, const std::string& _project) {
  return "GET http://" + _address.host + ":" + _address.port + _target + " (project " + _project + ")";
}

}  // namespace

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
  const auto parts = split_url(_base_url);
  m_host = parts.host;
  m_port = parts.port;
}

Json::Value rest_api::get(const std::string& _target, const std::string& _project) const {
  const address to{m_host, m_port};
  try {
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

file_neighbors_source_impl::file_neighbors_source_impl(std::string _file) : m_file(std::move(_file)) {}

Json::Value file_neighbors_source_impl::read_neighbors(const std::string&) {
  std::ifstream file(m_file, std::ios::binary);
  if (!file)
    throw std::runtime_error("cannot read " + m_file);
  std::ostringstream text;
  text << file.rdbuf();
  return parse(text.str(), m_file);
}

}  // namespace kavo::svel::map
