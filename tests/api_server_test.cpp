/*
 * Exercises api_server_impl over real TCP connections. Each test starts the server on an events
 * loop at port 0, so the system picks a free port, which get_port reports. Raw clients write
 * hand-made HTTP text while while_serving turns the loop, then read the answers back. The echo
 * handler makes each answer name the request it belongs to. The logger is wired to a debug
 * receiver, so lines the server logs, such as a failed accept, can be waited for.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/beast/http/field.hpp>

#include "api_server/api_server_impl.h"
#include "core/core.h"
#include "core/exception.h"
#include "core/logger.h"
#include "debug_receiver.h"
#include "internal_storage/internal_storage_impl.h"
#include "loop_runner.h"
#include "support/api_client.h"
#include "temp_directory.h"

namespace kavo::svel {
namespace {

namespace http = boost::beast::http;
using test_doubles::client_response;
using test_doubles::raw_client;
using test_doubles::request_text;
using test_doubles::while_serving;

// The limits the server is expected to enforce: 8192 bytes of header block and 1048576 bytes of
// body.
constexpr std::size_t header_limit = 8192;
constexpr std::size_t body_limit = 1024 * 1024;

// Echoes what it was asked, so that a test sees which request an answer belongs to.
http_response echo(const http_request& _request) {
  // For example, a GET of /x with no body is answered with the text GET /x 0.
  return make_response(_request, http::status::ok, "text/plain",
                       std::string(_request.method_string()) + " " + std::string(_request.target()) + " " +
                           std::to_string(_request.body().size()));
}

// The server on a real loop and an ephemeral port of the wildcard listener.
class api_server_test : public ::testing::Test {
 protected:
  // The receiver is connected before the server is built, so nothing the server logs is missed.
  void SetUp() override {
    m_log.connect(m_debug.endpoint());
    m_server = std::make_unique<api_server_impl>(*m_loop, m_storage, m_log, 0);
  }

  unsigned short port() const { return m_server->get_port(); }

  boost::optional<client_response> exchange(const std::string& _request) {
    return test_doubles::exchange(*m_loop, port(), _request);
  }

  // Members are built in declaration order: the core before its loop, the database before the
  // storage, and the server last, so the server is also the first destroyed.
  libs::core::testing::debug_receiver m_debug;
  libs::core::logger m_log{"svel_tests", "api_server"};
  libs::core::core::ptr m_core = libs::core::core::create(m_log);
  libs::core::events_loop::ptr m_loop = m_core->create_events_loop("test");
  // The server keeps the storage for the service but never reads it.
  libs::core::testing::temp_directory m_directory;
  SQLite::Database m_database{m_directory.file("svel.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
  internal_storage_impl m_storage{m_database, m_log};
  std::unique_ptr<api_server_impl> m_server;
};

TEST_F(api_server_test, answers_503_until_a_handler_is_registered_and_then_the_handler_on_open_connections_too) {
  // One connection spans the registration, so the second answer shows that a handler set later
  // also reaches sessions that are already open.
  raw_client client(port());
  boost::optional<client_response> before, after;
  while_serving(*m_loop, [&] {
    client.send(request_text("GET", "/api/svel/state"));
    before = client.read_response();
  });
  m_server->do_on_request(echo);
  while_serving(*m_loop, [&] {
    client.send(request_text("GET", "/x"));
    after = client.read_response();
  });

  ASSERT_TRUE(before);
  EXPECT_EQ(before->result(), http::status::service_unavailable);
  EXPECT_EQ(before->at(http::field::server), "svel_2.6.0-0");
  EXPECT_EQ(before->at(http::field::content_type), "text/html");
  EXPECT_EQ(before->at(http::field::content_length), "0");
  EXPECT_EQ(before->body(), "");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->result(), http::status::ok);
  EXPECT_EQ(after->body(), "GET /x 0");
}

TEST_F(api_server_test, a_throwing_handler_gives_500_and_the_connection_serves_the_next_request) {
  m_server->do_on_request([](const http_request& _request) -> http_response {
    if (_request.target() == "/throw") {
      throw libs::core::exception("handler failed", CORE_LOCATION);
    }
    return echo(_request);
  });
  boost::optional<client_response> failed, next;
  while_serving(*m_loop, [&] {
    raw_client client(port());
    client.send(request_text("GET", "/throw"));
    failed = client.read_response();
    client.send(request_text("GET", "/after"));
    next = client.read_response();
  });

  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result(), http::status::internal_server_error);
  EXPECT_EQ(failed->at(http::field::server), "svel_2.6.0-0");
  EXPECT_EQ(failed->at(http::field::content_type), "text/html");
  EXPECT_EQ(failed->body(), "");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body(), "GET /after 0");
}

TEST_F(api_server_test, http_1_0_closes_after_its_answer_and_http_1_1_keeps_the_connection) {
  m_server->do_on_request(echo);
  boost::optional<client_response> old_answer, first, second;
  std::string after_old;
  bool old_closed = false;
  while_serving(*m_loop, [&] {
    raw_client old_client(port());
    // An HTTP/1.0 request without a keep-alive header. After the answer the server must close the
    // connection cleanly and send no further bytes.
    old_client.send(request_text("GET", "/old", {}, "HTTP/1.0"));
    old_answer = old_client.read_response();
    after_old = old_client.read_until_closed();
    old_closed = old_client.closed_cleanly();

    raw_client client(port());
    client.send(request_text("GET", "/one"));
    first = client.read_response();
    client.send(request_text("GET", "/two"));
    second = client.read_response();
  });

  ASSERT_TRUE(old_answer);
  EXPECT_EQ(old_answer->version(), 10);
  EXPECT_EQ(old_answer->body(), "GET /old 0");
  EXPECT_EQ(after_old, "");
  EXPECT_TRUE(old_closed);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->version(), 11);
  EXPECT_TRUE(first->keep_alive());
  EXPECT_EQ(second->body(), "GET /two 0");
}

TEST_F(api_server_test, two_requests_in_one_segment_are_answered_in_order) {
  m_server->do_on_request(echo);
  boost::optional<client_response> first, second;
  while_serving(*m_loop, [&] {
    raw_client client(port());
    // Both requests leave in one write, so the parser must keep the bytes after the first request
    // for the second.
    client.send(request_text("GET", "/first") + request_text("DELETE", "/second"));
    first = client.read_response();
    second = client.read_response();
  });

  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body(), "GET /first 0");
  EXPECT_EQ(second->body(), "DELETE /second 0");
}

// Beast's limits for requests: the connection is dropped without an answer.
TEST_F(api_server_test, requests_beyond_the_header_or_body_limit_are_dropped_without_an_answer) {
  m_server->do_on_request(echo);
  struct case_t {
    std::string name;
    std::string request;
    bool answered;
  };
  // Each limit is probed from both sides. 8000 filler bytes plus the request line stay under 8192,
  // while a filler of 8192 alone goes past it. A body of exactly 1 MiB is taken; one byte more is
  // not.
  const std::vector<case_t> cases = {
      {"header block of 8000 bytes", request_text("GET", "/h", {{"X-Filler", std::string(8000, 'h')}}), true},
      {"header block above 8192 bytes", request_text("GET", "/h", {{"X-Filler", std::string(header_limit, 'h')}}),
       false},
      {"body of 1 MiB", request_text("POST", "/b", {}, "HTTP/1.1", std::string(body_limit, 'b')), true},
      {"body of 1 MiB + 1", request_text("POST", "/b", {}, "HTTP/1.1", std::string(body_limit + 1, 'b')), false},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    boost::optional<client_response> answer;
    std::string rest;
    while_serving(*m_loop, [&] {
      raw_client client(port());
      if (entry.answered) {
        client.send(entry.request);
        answer = client.read_response();
      } else {
        // The server may close before it has taken the whole request.
        client.try_send(entry.request);
        rest = client.read_until_closed();
      }
    });
    if (entry.answered) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->result(), http::status::ok);
    } else {
      // Nothing at all is read before the close, so no error status is written for an oversized
      // request.
      EXPECT_EQ(rest, "");
    }
  }
}

TEST_F(api_server_test, a_port_in_use_fails_with_the_systems_text) {
  try {
    // Binds the port the fixture's server already holds; the exception carries the system's error
    // text.
    api_server_impl second(*m_loop, m_storage, m_log, port());
    FAIL() << "a second server started on the same port";
  } catch (const libs::core::exception& _error) {
    EXPECT_EQ(_error.get_string_error(), "Address already in use");
  }
}

// Sessions reference the server's handler: once the server is gone, its
// pending accept must end without creating any.
TEST_F(api_server_test, a_destroyed_server_accepts_nothing_more_and_leaves_nothing_pending) {
  const unsigned short old_port = port();
  // The reset must cancel the pending accept, so the loop runs out of work. It must also close the
  // listener, so connecting to the old port is refused.
  m_server.reset();
  EXPECT_TRUE(libs::core::testing::runs_out_of_work(*m_loop));
  EXPECT_THROW(raw_client client(old_port), boost::system::system_error);
}

// A full descriptor table makes accept fail; once descriptors are free
// again, the connection waiting in the backlog is served.
TEST_F(api_server_test, accepting_goes_on_after_the_descriptor_table_was_full) {
  m_server->do_on_request(echo);
  // Whatever the loop creates lazily is created before the table is full.
  ASSERT_TRUE(exchange(request_text("GET", "/first")));
  // Waits in the backlog: the loop does not turn until the table is full.
  auto client = std::make_unique<raw_client>(port());
  client->send(request_text("GET", "/starved"));
  // The descriptor limit drops to at most 512, so filling the table takes few opens; the original
  // limit is put back afterwards.
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit lowered = original;
  lowered.rlim_cur = std::min<rlim_t>(512, original.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  // Opens /dev/null until open fails. Errno EMFILE shows that the failure came from the full table
  // and not from some other error.
  for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
    fillers.push_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);

  std::vector<std::string> seen;
  // Turns the loop until the server logs the failed accept, polling the receiver without waiting.
  const bool refused = libs::core::testing::run_until(*m_loop, [&] {
    return m_debug.wait_for(
        [](const std::string& _line) { return _line.find("accept failed: Too many open files") != std::string::npos; },
        seen, std::chrono::milliseconds(0));
  });
  // The descriptors and the limit are restored before the assertion, so a failure here does not
  // leave the rest of the run short of descriptors.
  for (const int fd : fillers) {
    ::close(fd);
  }
  ::setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(refused);

  boost::optional<client_response> answer, next;
  while_serving(*m_loop, [&] {
    // The starved request is answered and a new connection is served, so accepting resumed after
    // the error.
    answer = client->read_response();
    raw_client another(port());
    another.send(request_text("GET", "/next"));
    next = another.read_response();
  });
  ASSERT_TRUE(answer && next);
  EXPECT_EQ(answer->body(), "GET /starved 0");
  EXPECT_EQ(next->body(), "GET /next 0");
}

}  // namespace
}  // namespace kavo::svel
