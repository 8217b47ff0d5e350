// svel as the README sets it up on a network that is not fully trusted: on
// the loopback address only, signed tokens required, and Debian's nginx in
// front with the shipped example configuration speaking TLS to the clients.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/signed_tokens.h"
#include "svel_and_sim.h"

namespace kavo::svel::e2e {
namespace {

using libs::core::testing::read_file;
using libs::core::testing::write_file;

// Paths come from build definitions; the test fails at its start when any is empty.
const std::string nginx_binary = NGINX_BINARY;
const std::string openssl_binary = OPENSSL_BINARY;
const std::string curl_binary = CURL_BINARY;
const std::string example = SVEL_PACKAGING_DIR "/nginx/svel.conf";
const std::string server_name = "svel.example.org";

// Runs a program to its end, its output in _output.
::testing::AssertionResult run(const std::string& _binary, std::vector<std::string> _arguments,
                               const std::string& _output) {
  // The child's output goes to _output, so a failure message carries the exit status and
  // everything the program wrote.
  child_process child(_binary, std::move(_arguments), _output);
  const auto status = child.wait_exit();
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return ::testing::AssertionFailure() << _binary << ": " << (status ? describe_status(*status) : "no exit") << "\n"
                                         << read_file(_output);
  }
  return ::testing::AssertionSuccess();
}

// A blocking connect that is true only when something listens at the address and port.
bool accepts(const std::string& _address, unsigned short _port) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::make_address(_address), _port}, error);
  return !error;
}

class tls_proxy_test : public svel_and_sim {
 protected:
  // The shipped example with this test's certificate and ports; every line
  // replaced must be there, so that the example and this test move together.
  ::testing::AssertionResult write_nginx_configuration() {
    // Each change replaces only the first occurrence of its text. The IPv6 listen line is dropped
    // so nginx listens on the IPv4 loopback only, and the example's upstream port 8080 becomes
    // svel's REST port.
    std::string site = read_file(example);
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(m_proxy_port) + " ssl;"},
        {"listen [::]:443 ssl;", ""},
        {"/etc/ssl/certs/svel.crt", m_directory.file("svel.crt")},
        {"/etc/ssl/private/svel.key", m_directory.file("svel.key")},
        {"http://127.0.0.1:8080", "http://127.0.0.1:" + std::to_string(m_rest_port)},
    };
    for (const auto& [text, replacement] : changes) {
      const auto at = site.find(text);
      if (at == std::string::npos) {
        return ::testing::AssertionFailure() << example << " has no '" << text << "'";
      }
      site.replace(at, text.size(), replacement);
    }
    write_file(m_directory.file("svel-site.conf"), site);
    // What Debian's /etc/nginx/nginx.conf gives the site, with the files here.
    std::string main =
        "daemon off;\nmaster_process off;\npid @/nginx.pid;\nerror_log @/nginx-error.log;\n"
        "events {}\nhttp {\n  access_log @/nginx-access.log;\n  client_body_temp_path @/body;\n"
        "  proxy_temp_path @/proxy;\n  fastcgi_temp_path @/fastcgi;\n  uwsgi_temp_path @/uwsgi;\n"
        "  scgi_temp_path @/scgi;\n  include @/svel-site.conf;\n}\n";
    // Each '@' stands for the temporary directory, so nginx's pid, logs, temporary paths and site
    // file all stay inside it.
    for (auto at = main.find('@'); at != std::string::npos; at = main.find('@')) {
      main.replace(at, 1, m_directory.path());
    }
    write_file(m_directory.file("nginx.conf"), main);
    return ::testing::AssertionSuccess();
  }

  // Status 0 and an empty body mean curl did not finish.
  struct answer {
    int status = 0;
    std::string body;
  };
  // One GET through the proxy over TLS, the certificate checked against the test's own.
  answer get_through_proxy(const std::string& _target, const std::string& _token) {
    const std::string output = m_directory.file("curl.out");
    const bool done = run(curl_binary,
                          {"--silent", "--show-error", "--cacert", m_directory.file("svel.crt"), "--resolve",
                           server_name + ":" + std::to_string(m_proxy_port) + ":127.0.0.1", "--header",
                           "X-User-Project: p", "--header", "X-User-Token: " + _token, "--write-out", "\n%{http_code}",
                           "https://" + server_name + ":" + std::to_string(m_proxy_port) + _target},
                          output);
    EXPECT_TRUE(done) << read_file(output);
    const std::string text = read_file(output);
    // Split at the last newline, e.g. "{...}\n200" gives status 200 and body "{...}".
    const auto last_line = text.rfind('\n');
    if (!done || last_line == std::string::npos) {
      return {};
    }
    return {std::stoi(text.substr(last_line + 1)), text.substr(0, last_line)};
  }

  // Taken like svel's REST and context ports, so nothing else on the host is assumed to hold it.
  unsigned short m_proxy_port = libs::core::testing::refused_port();
};

TEST_F(tls_proxy_test, a_signed_request_reaches_svel_through_nginx_with_the_example_configuration) {
  ASSERT_FALSE(nginx_binary.empty() || openssl_binary.empty() || curl_binary.empty())
      << "nginx, openssl and curl are needed (scripts/install-deps installs them)";
  // Two signers with the same algorithm but separate keys; only the first one's verification key
  // is given to svel.
  const test_doubles::token_signer signer(token_algorithm::es256);
  const test_doubles::token_signer other_key(token_algorithm::es256);
  write_file(m_directory.file("token.pem"), signer.verification_key());
  m_svel_config_changes = {
      {R"("authorization": false,)", R"("address": "127.0.0.1", "authorization": true, "token_verification": {)"
                                     R"("algorithm": "ES256", "key_file": ")" +
                                         m_directory.file("token.pem") + R"("},)"}};
  start_sim(scenario_json(ten_anchors()));
  start_svel();
  // Serving: with tokens required, a request without one is refused.
  ASSERT_TRUE(wait_for(
      [&] {
        const auto answer = get("/api/svel/state");
        return answer && answer->status == 401;
      },
      30s))
      << logs();
  EXPECT_EQ(get("/api/svel/state")->body, "\"X-User-Token\" header is required");
  // The lines come through the debug endpoint, which may trail the answers.
  const std::vector<std::string> milestones{
      "REST API listening on 127.0.0.1:" + std::to_string(m_rest_port),
      "REST tokens must be signed: ES256 with the key of " + m_directory.file("token.pem") + ", leeway 60 s"};
  for (const auto& milestone : milestones) {
    ASSERT_TRUE(wait_for_line(milestone, 10s)) << milestone << "\n" << logs();
    // Each milestone must appear exactly once, so a setting that is logged twice or applied twice
    // fails here.
    EXPECT_EQ(count_lines(milestone), 1u) << logs();
  }
  // Another address of the loopback network reaches nothing.
  EXPECT_FALSE(accepts("127.0.0.2", m_rest_port));

  // A one-day self-signed P-256 certificate whose subjectAltName matches server_name, which curl
  // checks against the host in the URL.
  ASSERT_TRUE(run(openssl_binary,
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                   "-subj", "/CN=" + server_name, "-addext", "subjectAltName=DNS:" + server_name, "-keyout",
                   m_directory.file("svel.key"), "-out", m_directory.file("svel.crt")},
                  m_directory.file("openssl.out")));
  ASSERT_TRUE(write_nginx_configuration());
  child_process nginx(
      nginx_binary,
      {"-p", m_directory.path(), "-c", m_directory.file("nginx.conf"), "-e", m_directory.file("nginx-error.log")},
      m_directory.file("nginx.out"));
  // nginx.exited() ends the wait early, so a bad configuration fails at once instead of after the
  // full timeout.
  ASSERT_TRUE(poll_until([&] { return accepts("127.0.0.1", m_proxy_port) || nginx.exited(); }))
      << read_file(m_directory.file("nginx.out")) << read_file(m_directory.file("nginx-error.log"));
  // The port opened, but the exit check still tells an nginx that died from one that is serving.
  ASSERT_FALSE(nginx.exited()) << read_file(m_directory.file("nginx-error.log"));

  // The expiry is 600 s ahead, well past the 60 s leeway svel logs, so the token counts as valid.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string claims = R"({"user":{"role":"viewer"},"exp":)" + std::to_string(now + 600) + "}";
  const auto served = get_through_proxy("/api/svel/state", signer.token(claims));
  EXPECT_EQ(served.status, 200) << served.body;
  // ten_anchors gives the scenario 10 anchors, so the count shows that svel's real state came back
  // through the proxy.
  EXPECT_EQ(parsed(served.body)["anchors"].asInt(), 10) << served.body;
  // The same claims signed with the other key must fail on the signature alone.
  const auto refused = get_through_proxy("/api/svel/state", other_key.token(claims));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "\"X-User-Token\" signature does not verify with the configured ES256 key");

  // nginx is stopped before svel, so no proxied request can still be in flight when svel gets
  // SIGTERM.
  ASSERT_TRUE(nginx.signal(SIGTERM));
  const auto status = nginx.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
  stop_both();
}

}  // namespace
}  // namespace kavo::svel::e2e
