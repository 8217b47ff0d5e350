#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <boost/utility/string_view.hpp>

#include "api_server/api_server_impl.h"
#include "api_server/cpu_throttling_impl.h"
#include "api_server/kept_answers_impl.h"
#include "api_server/service.h"
#include "core/core.h"
#include "core/events_loop.h"
#include "core/http/client.h"
#include "core/logger.h"
#include "core/message_stream.h"
#include "internal_storage/internal_storage.h"
#include "settings.h"

namespace SQLite {
class Database;
}

// What the fuzz programs share: one quiet runtime per process, stand-ins for
// the other services of the location system (the notifications publisher and
// the context API), and one real storage filled with a small site.
namespace kavo::svel::fuzzing {

// The fuzzer's bytes as they are: reads past the end stay visible to ASan.
inline boost::string_view view(const std::uint8_t* _data, std::size_t _size) {
  return boost::string_view(reinterpret_cast<const char*>(_data), _size);
}

// A broken promise of the code under test: named, then reported as a crash.
inline void check(bool _holds, const char* _what) {
  if (!_holds) {
    std::fprintf(stderr, "check failed: %s\n", _what);
    std::abort();
  }
}

struct runtime {
  runtime();
  libs::core::logger logger;
  libs::core::core::ptr core;
  libs::core::events_loop::ptr loop;
};

// Made on first use; logs nothing to the system log (formatting still runs).
runtime& get_runtime();

// Runs what an input left ready on the loop, as the service's loop would:
// the completions of the timers that the input's components cancelled.
void run_ready_handlers();

// Runs _handler as the events loop runs a handler (and main the start-up):
// whatever it throws is a refusal of bad input, logged and passed over.
template <typename F>
void guarded(F&& _handler) {
  try {
    _handler();
  } catch (...) {
  }
}

// The notifications publisher as the ZeroMQ message stream hands it on: a
// frame reaches the subscribers of its topic from its first '{' on.
class notifications : public libs::core::message_stream {
 public:
  subscription::ptr subscribe(boost::string_view _topic, callback _callback) override;
  // Each subscriber as its own loop handler, as the stream delivers.
  void publish(boost::string_view _topic, boost::string_view _frame);
  // A whole frame ("#raw_msg {...}") to every topic it starts with, as a
  // subscriber socket filters by prefix.
  void publish_frame(boost::string_view _frame);

 private:
  class subscription_impl;
  std::map<std::string, std::map<int, std::shared_ptr<callback>>> m_subscribers;
  int m_next_id = 0;
};

// The context API: fixed answers by path; any other path answers 404.
// Asynchronous requests (the periodic reloads) are never answered.
class context_api : public libs::core::http::client {
 public:
  std::map<std::string, std::string> answers;

  libs::core::http::result perform_request(libs::core::http::method _method, boost::string_view _path) override;
  libs::core::http::result perform_request(libs::core::http::method _method, boost::string_view _path,
                                           boost::string_view _body) override;
  handle_ptr perform_async_request(libs::core::http::method _method, std::string _path, callback _callback) override;
  handle_ptr perform_async_request(libs::core::http::method _method, std::string _path, std::string _body,
                                   callback _callback) override;
  handle_ptr perform_async_request(libs::core::http::method _method, std::string _path, std::string _body) override;
};

// The small site of the seeds: answers of the simulator's context API.
std::string site_sublocations_answer();
std::string site_zan_anchors_answer();
const std::string& site_project();

// A real SQLite file in a temporary directory, made once per process.
internal_storage& get_storage();
// The storage holding the site with a short history for every pair, once.
internal_storage& get_site_storage();
const settings& get_settings();

// Everything one input writes into the storage is undone when this goes, so
// that every input meets the same storage and a finding replays on its own.
class rolled_back {
 public:
  rolled_back();
  ~rolled_back();
  rolled_back(const rolled_back&) = delete;
  rolled_back& operator=(const rolled_back&) = delete;
};

// The REST API over the site storage, listening on a port of the system's
// choice; throttling off.
struct rest_api {
  explicit rest_api(bool _authorization, boost::optional<const token_verifier&> _token_verifier = boost::none);
  api_server_impl server;
  cpu_throttling_impl throttling;
  kept_answers_impl kept;
  service handler;
};

// The site's network settings answer of the simulator's context API.
std::string site_network_settings_answer();

}  // namespace kavo::svel::fuzzing
