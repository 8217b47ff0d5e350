/*
 * Serves svel-map over HTTP with Boost.Beast on one io_context. The constructor opens, binds and
 * listens, and run() arms a SIGINT/SIGTERM stop, starts the accept loop and blocks in the
 * io_context. Each accepted socket becomes a shared connection that reads requests and hands each
 * one to respond. respond allows only GET and calls route, which serves the project index, a live
 * page per project, and that project's data and history from live_projects. Errors thrown while
 * answering become 502 or 500 answers instead of ending the server.
 */
#include "map_server.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include <json/writer.h>

#include "health_report.h"
#include "map_page.h"
#include "neighbors_source.h"

namespace kavo::svel::map {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

// A connection waits this long for a request (a browser's idle
// preconnection, a kept-alive one between reloads) and for its answer to be
// taken, then it is closed.
constexpr std::chrono::seconds request_limit{15};
// Time allowed for writing one answer before the stream times out.
constexpr std::chrono::seconds answer_limit{30};
// Long enough for the loop not to spin on a full descriptor table.
constexpr std::chrono::milliseconds accept_pause{100};

// Prefix of every project URL; the name after it is escaped by project_path and decoded again in
// route.
const std::string projects_path = "/projects/";
constexpr const char* html = "text/html; charset=utf-8";
constexpr const char* json = "application/json";
constexpr const char* text = "text/plain; charset=utf-8";

// Defaults to a 200 plain-text answer; route fills in each field it needs.
struct answer {
  http::status status = http::status::ok;
  const char* content_type = text;
  std::string body;
};

std::string endpoint_text(const tcp::endpoint& _endpoint) {
  std::ostringstream text;
  text << _endpoint;
  return text.str();
}

// %XX back to the byte; none for a broken escape.
boost::optional<std::string> percent_decoded(const std::string& _text) {
  // A '+' is kept, not read as a space. "a%2Fb" gives "a/b", while "%4" or "%zz" give none.
  std::string result;
  for (std::size_t i = 0; i < _text.size(); ++i) {
    if (_text[i] != '%') {
      result += _text[i];
      continue;
    }
    if (i + 2 >= _text.size())
      return boost::none;
    const auto digits = _text.substr(i + 1, 2);
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return boost::none;
    // Two checked hex digits, so the value is 0 to 255.
    result += static_cast<char>(std::stoi(digits, nullptr, 16));
    i += 2;
  }
  return result;
}

// The decoded value of the query's parameter of that name, if any.
boost::optional<std::string> query_parameter(const std::string& _query, const std::string& _name) {
  std::istringstream parameters(_query);
  // Parameters split at '&'; the first whose name is followed by '=' wins, so "anchors=x" or a
  // bare "anchor" do not match "anchor".
  for (std::string parameter; std::getline(parameters, parameter, '&');)
    if (parameter.compare(0, _name.size() + 1, _name + "=") == 0)
      return percent_decoded(parameter.substr(_name.size() + 1));
  return boost::none;
}

// A member of svel's state answer as the index shows it.
std::string state_text(const Json::Value& _state, const char* _name) {
  // A missing or null member shows as a dash; values jsoncpp can make into a string are shown as
  // such, anything else as JSON text.
  const auto& value = _state[_name];
  if (value.isNull())
    return "–";
  return value.isConvertibleTo(Json::stringValue) ? value.asString() : json_text(value);
}

std::string project_path(const std::string& _project) {
  return projects_path + query_escaped(_project);
}

// The meta refresh reloads the index every _refresh_seconds; every value put into markup goes
// through html_escaped.
std::string index_page(live_projects& _projects, int _refresh_seconds) {
  const auto projects = _projects.projects();
  std::ostringstream page;
  page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
       << "<meta http-equiv=\"refresh\" content=\"" << _refresh_seconds << "\">"
       << "<title>svel-map: projects</title><style>"
       << "body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse}"
       << "th,td{padding:.3em .8em;border-bottom:1px solid #ddd;text-align:left}"
       << "td.number{text-align:right}td.error{color:#b00020}"
       << "</style></head><body><h1>Projects</h1>\n";
  if (projects.empty()) {
    page << "<p>svel knows no project yet.</p>\n";
  } else {
    page << "<table><thead><tr><th>project</th><th>anchors</th><th>measured (%)</th><th>time remaining</th></tr>"
         << "</thead><tbody>\n";
    for (const auto& project : projects) {
      page << "<tr data-project=\"" << html_escaped(project) << "\"><td><a href=\""
           << html_escaped(project_path(project)) << "\">" << html_escaped(project) << "</a></td>";
      // One project svel refuses leaves the others listed.
      try {
        const auto state = _projects.state(project);
        if (!state.isObject())
          throw std::runtime_error("svel's state of project " + project + " is no JSON object");
        page << "<td class=\"number anchors\">" << html_escaped(state_text(state, "anchors"))
             << "</td><td class=\"number progress\">" << html_escaped(state_text(state, "measurement_progress"))
             << "</td><td class=\"remaining\">" << html_escaped(state_text(state, "estimated_time_remaining"))
             << "</td>";
      } catch (const std::runtime_error& error) {
        // Only runtime_error is caught per row; any other exception leaves index_page and reaches
        // respond.
        page << "<td class=\"error\" colspan=\"3\">" << html_escaped(error.what()) << "</td>";
      }
      page << "</tr>\n";
    }
    page << "</tbody></table>\n";
  }
  page << "<p>Reloads every " << _refresh_seconds << " s.</p></body></html>\n";
  return page.str();
}

answer not_found(const std::string& _what) {
  return {http::status::not_found, text, _what + "\n"};
}

// The answer to GET _target.
answer route(live_projects& _projects, int _refresh_seconds, const std::string& _target) {
  // The query is split off at the first '?'; a target without one has an empty query.
  const auto question = _target.find('?');
  const auto path = _target.substr(0, question);
  const auto query = question == std::string::npos ? std::string() : _target.substr(question + 1);
  if (path == "/")
    return {http::status::ok, html, index_page(_projects, _refresh_seconds)};
  // Browsers ask for it on every page; a 404 would be an error in their console.
  if (path == "/favicon.ico")
    return {http::status::no_content, text, ""};
  if (path.compare(0, projects_path.size(), projects_path) != 0)
    return not_found("nothing at " + path + "; the projects are listed at /");

  // "/projects/a%20b/data" gives project "a b" and part "data"; a broken escape or a project
  // live_projects does not list gives 404.
  const auto rest = path.substr(projects_path.size());
  const auto slash = rest.find('/');
  const auto project = percent_decoded(rest.substr(0, slash));
  const auto served = _projects.projects();
  if (!project || std::find(served.begin(), served.end(), *project) == served.end())
    return not_found("no project " + rest.substr(0, slash) + " here; the projects are listed at /");
  const auto part = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  if (part.empty()) {
    // The live page fetches these absolute paths, and appends the anchor's uid to the history URL,
    // which ends in "?anchor=".
    const auto base = project_path(*project);
    return {http::status::ok, html,
            render_live_page(*project, {base + "/data", base + "/history?anchor=", _refresh_seconds})};
  }
  if (part == "data")
    return {http::status::ok, json, json_text(_projects.page_data(*project))};
  if (part == "history") {
    const auto anchor = query_parameter(query, "anchor");
    // A missing or empty anchor parameter is a client error: 400.
    if (!anchor || anchor->empty())
      return {http::status::bad_request, text, "the history of which anchor? ?anchor=UID\n"};
    return {http::status::ok, json, json_text(_projects.history(*project, *anchor))};
  }
  // Any other part, including "data/" with a trailing slash, is 404.
  return not_found("nothing at " + path);
}

http::response<http::string_body> respond(live_projects& _projects, int _refresh_seconds,
                                          const http::request<http::string_body>& _request) {
  answer given;
  if (_request.method() != http::verb::get) {
    given = {http::status::method_not_allowed, text, "only GET\n"};
  } else {
    // runtime_error is caught before std::exception, its base, so svel failures answer 502 and all
    // other errors 500.
    try {
      given = route(_projects, _refresh_seconds, std::string(_request.target()));
    } catch (const std::runtime_error& error) {
      // svel's REST API or its database did not answer: the error says which.
      given = {http::status::bad_gateway, text, std::string(error.what()) + "\n"};
    } catch (const std::exception& error) {
      given = {http::status::internal_server_error, text, std::string(error.what()) + "\n"};
    }
  }
  // The answer uses the request's HTTP version and keeps the connection alive only when the client
  // asked; prepare_payload sets the body length.
  http::response<http::string_body> response(given.status, _request.version());
  response.set(http::field::content_type, given.content_type);
  // no-store makes every fetch of the live page reach the server for current data.
  response.set(http::field::cache_control, "no-store");
  if (given.status == http::status::method_not_allowed)
    response.set(http::field::allow, "GET");
  response.keep_alive(_request.keep_alive());
  response.body() = std::move(given.body);
  response.prepare_payload();
  return response;
}

using responder = std::function<http::response<http::string_body>(const http::request<http::string_body>&)>;

// One client's connection: reads a request, answers it, and reads the next
// while the client keeps it alive. Owned by its pending operation.
class connection : public std::enable_shared_from_this<connection> {
 public:
  // Must be created by make_shared: read() calls shared_from_this.
  connection(tcp::socket&& _socket, responder _respond)
      : m_stream(std::move(_socket)), m_respond(std::move(_respond)) {}

  void read() {
    // async_read parses into m_request, so the previous request is cleared before each read; the
    // timer restarts for every request.
    m_request = {};
    m_stream.expires_after(request_limit);
    http::async_read(
        m_stream, m_buffer, m_request,
        [self = shared_from_this()](boost::system::error_code _error, std::size_t) { self->on_read(_error); });
  }

 private:
  void on_read(boost::system::error_code _error) {
    // Closed, timed out or no HTTP: nothing to answer.
    if (_error) {
      close();
      return;
    }
    // The answer is built inside the read handler, before the write starts.
    m_response = m_respond(m_request);
    m_stream.expires_after(answer_limit);
    // The response is a member because it must outlive async_write; the handler's self copy keeps
    // the connection alive until the write ends.
    http::async_write(m_stream, m_response, [self = shared_from_this()](boost::system::error_code _error, std::size_t) {
      // A kept-alive connection loops back to read the next request, with m_buffer holding any
      // bytes already received.
      if (!_error && self->m_response.keep_alive())
        self->read();
      else
        self->close();
    });
  }

  // Errors are ignored since the peer may be gone; the socket itself closes when the last
  // shared_ptr to the connection drops.
  void close() {
    boost::system::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  boost::beast::tcp_stream m_stream;
  // Bytes read past one request belong to the next one.
  boost::beast::flat_buffer m_buffer;
  http::request<http::string_body> m_request;
  http::response<http::string_body> m_response;
  responder m_respond;
};

}  // namespace

map_server_impl::map_server_impl(const tcp::endpoint& _endpoint, live_projects& _projects, int _refresh_seconds)
    : m_acceptor(m_context),
      m_signals(m_context, SIGINT, SIGTERM),
      m_accept_pause(m_context),
      m_projects(_projects),
      m_refresh_seconds(_refresh_seconds) {
  // Each step runs only if the previous one succeeded; reuse_address lets a restart bind to a port
  // that still has old connections closing.
  boost::system::error_code error;
  m_acceptor.open(_endpoint.protocol(), error);
  if (!error)
    m_acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error)
    m_acceptor.bind(_endpoint, error);
  if (!error)
    m_acceptor.listen(tcp::acceptor::max_listen_connections, error);
  if (error)
    throw std::runtime_error("cannot listen on " + endpoint_text(_endpoint) + ": " + error.message());
}

// The bound endpoint, which shows the port the system picked when port 0 was given.
tcp::endpoint map_server_impl::endpoint() const {
  return m_acceptor.local_endpoint();
}

// The signal handler stops the io_context, which makes m_context.run() return; until then run()
// blocks.
void map_server_impl::run() {
  m_signals.async_wait([this](boost::system::error_code, int) { m_context.stop(); });
  accept();
  m_context.run();
}

void map_server_impl::accept() {
  // Exactly one accept is pending at a time; the handler arms the next one.
  m_acceptor.async_accept([this](boost::system::error_code _error, tcp::socket _socket) {
    if (!_error) {
      std::make_shared<connection>(std::move(_socket), [this](const http::request<http::string_body>& _request) {
        return respond(m_projects, m_refresh_seconds, _request);
      })->read();
      accept();
      return;
    }
    // One failed accept (a client gone from the backlog, no descriptor left)
    // must not end the server.
    std::cerr << "svel-map: accept: " << _error.message() << std::endl;
    // After a failed accept the loop waits accept_pause before trying again instead of retrying at
    // once.
    m_accept_pause.expires_after(accept_pause);
    m_accept_pause.async_wait([this](boost::system::error_code) { accept(); });
  });
}

}  // namespace kavo::svel::map
