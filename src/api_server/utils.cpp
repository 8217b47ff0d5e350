#include "api_server/utils.h"

#include <boost/beast/http/field.hpp>

#include "generated/version.h"

namespace kavo::svel {

std::string get_server_name() {
  return std::string(constants::project_name) + "_" + std::string(constants::git_version) + "-" +
         std::string(constants::git_subversion);
}

http_response make_response(const http_request& _request, boost::beast::http::status _status, const char* _content_type,
                            std::string _body) {
  // Built once: every answer carries it.
  static const std::string server_name = get_server_name();
  http_response response{_status, _request.version()};
  response.set(boost::beast::http::field::server, server_name);
  response.set(boost::beast::http::field::content_type, _content_type);
  response.keep_alive(_request.keep_alive());
  response.body() = std::move(_body);
  // Beast would write "Content-Length: 0" on a 204, which must have no length field.
  if (_status != boost::beast::http::status::no_content) {
    response.prepare_payload();
  }
  return response;
}

}  // namespace kavo::svel
