#pragma once

#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kavo::svel {

using http_request = boost::beast::http::request<boost::beast::http::string_body>;
using http_response = boost::beast::http::response<boost::beast::http::string_body>;

// "<program>_<version>-<subversion>", the Server field of every answer.
std::string get_server_name();

// An answer to _request: its HTTP version and keep-alive wish, the Server
// field, the content type and the body with its length (none on 204).
http_response make_response(const http_request& _request, boost::beast::http::status _status, const char* _content_type,
                            std::string _body);

}  // namespace kavo::svel
