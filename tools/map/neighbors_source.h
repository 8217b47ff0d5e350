#pragma once

#include <memory>
#include <string>

#include <json/value.h>

namespace kavo::svel::map {

// A value of a query parameter or a path segment: everything but unreserved
// characters as %XX.
std::string query_escaped(const std::string& _text);

// GET requests to svel's REST API, each for one project ("X-User-Project")
// and with the token when there is one. Errors name the request:
// "GET http://host:port/target (project P): answered 403 ...".
class rest_api {
 public:
  // _base_url: "http://host[:port]"; an empty token sends no token header.
  rest_api(const std::string& _base_url, std::string _token);
  // The answer's JSON; throws std::runtime_error for anything but 200 and JSON.
  Json::Value get(const std::string& _target, const std::string& _project) const;

 private:
  std::string m_host;
  std::string m_port;
  std::string m_token;
};

// The neighbours answer of one project.
class neighbors_source {
 public:
  using ptr = std::unique_ptr<neighbors_source>;
  virtual ~neighbors_source() = default;
  // Throws std::runtime_error when the answer cannot be had or is no JSON.
  virtual Json::Value read_neighbors(const std::string& _project) = 0;
};

// GET /api/anchors/neighbors?all_neighbors of a running service, so that
// pairs measured without an answer are drawn too.
class rest_neighbors_source_impl : public neighbors_source {
 public:
  // _base_url: "http://host[:port]"; an empty token sends no token header.
  rest_neighbors_source_impl(const std::string& _base_url, std::string _token);
  Json::Value read_neighbors(const std::string& _project) override;

 private:
  rest_api m_api;
};

// svel's database, opened read-only: the answer GET /api/anchors/neighbors
// gives (each anchor of the project with every partner that has an adjusted
// LQI or a time), in one query. For a live page: with "all_neighbors" the
// REST answer lists every anchor under every other, tens of megabytes at a
// thousand anchors. Errors name the file.
class database_neighbors_source_impl : public neighbors_source {
 public:
  explicit database_neighbors_source_impl(std::string _file);
  Json::Value read_neighbors(const std::string& _project) override;

 private:
  std::string m_file;
};

// A saved answer, whatever the project.
class file_neighbors_source_impl : public neighbors_source {
 public:
  explicit file_neighbors_source_impl(std::string _file);
  Json::Value read_neighbors(const std::string& _project) override;

 private:
  std::string m_file;
};

}  // namespace kavo::svel::map
