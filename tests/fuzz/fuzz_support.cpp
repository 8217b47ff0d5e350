/*
 * Sets up shared pieces for the fuzz programs: a quiet logging runtime with one events loop, an
 * in-memory notifications stream, a context API that answers from a path-to-text map, and one
 * SQLite-backed storage per process. get_site_storage fills that storage once, by running a
 * context updater and a storage mirror against the site's recorded answers and then writing short
 * histories. Each input wraps its writes in a rolled_back savepoint, so every input starts from
 * that same filled storage. run_ready_handlers drains handlers an input left ready on the loop.
 */
#include "fuzz_support.h"

#include <syslog.h>

#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "core/exception.h"
#include "internal_storage/context.h"
#include "internal_storage/context_updater.h"
#include "internal_storage/history.h"
#include "internal_storage/internal_storage_impl.h"
#include "internal_storage/internal_storage_updater.h"
#include "temp_directory.h"

namespace kavo::svel::fuzzing {

namespace core = libs::core;

// The logger is built first, in the initialiser list, because the core and the loop below are both
// made from it.
runtime::runtime() : logger("svel_fuzz", "fuzz") {
  logger.set_writing_to_socket(false);
  // Millions of refusals would flood the system log; only their text is built.
  setlogmask(LOG_MASK(LOG_EMERG));
  core = core::core::create(logger);
  loop = core->create_events_loop("fuzz loop");
}

// Function-local static: built on the first call, in a thread-safe way, and shared by every fuzz
// program in the process.
runtime& get_runtime() {
  static runtime instance;
  return instance;
}

// The loop may already be stopped from an earlier drain, so it is restarted before poll; poll runs
// only the handlers that are ready and never blocks.
void run_ready_handlers() {
  auto& io_context = get_runtime().loop->get_io_context();
  io_context.restart();
  io_context.poll();
  // Out of work, the loop counts as stopped, and start-up loads refuse to run.
  io_context.restart();
}

// Holds a reference into one topic's inner map, so the notifications object must outlive every
// subscription it hands out. Adding other topics leaves the reference valid, because std::map
// keeps references stable on insertion.
class notifications::subscription_impl : public subscription {
 public:
  subscription_impl(std::map<int, std::shared_ptr<callback>>& _subscribers, int _id)
      : m_subscribers(_subscribers), m_id(_id) {}
  ~subscription_impl() override { m_subscribers.erase(m_id); }

 private:
  std::map<int, std::shared_ptr<callback>>& m_subscribers;
  int m_id;
};

// operator[] creates the topic's map on first use. Ids come from one counter per object, so they
// never repeat, even across topics.
core::message_stream::subscription::ptr notifications::subscribe(boost::string_view _topic, callback _callback) {
  auto& subscribers = m_subscribers[std::string(_topic)];
  const int id = m_next_id++;
  subscribers.emplace(id, std::make_shared<callback>(std::move(_callback)));
  return std::make_unique<subscription_impl>(subscribers, id);
}

// A frame with no '{' reaches nobody. Otherwise each callback gets the frame from its first '{'
// on, so "#raw_msg {...}" delivers "{...}".
void notifications::publish(boost::string_view _topic, boost::string_view _frame) {
  const auto json_start = _frame.find('{');
  if (json_start == boost::string_view::npos) {
    return;
  }
  const auto found = m_subscribers.find(std::string(_topic));
  if (found == m_subscribers.end()) {
    return;
  }
  // A subscriber may end its own or another's subscription meanwhile.
  std::vector<std::shared_ptr<callback>> current;
  for (const auto& entry : found->second) {
    current.push_back(entry.second);
  }
  for (const auto& subscriber : current) {
    // guarded swallows anything a callback throws, so one subscriber's refusal doesn't stop
    // delivery to the rest.
    guarded([&] { (*subscriber)(_frame.substr(json_start)); });
  }
}

// The matching topics are gathered before any delivery, so a topic subscribed by a callback during
// delivery doesn't get this frame. Matching is by prefix: "#raw_msg {...}" reaches the topic
// "raw_msg", and would also reach a topic "raw".
void notifications::publish_frame(boost::string_view _frame) {
  std::vector<std::string> topics;
  for (const auto& entry : m_subscribers) {
    if (_frame.starts_with("#" + entry.first)) {
      topics.push_back(entry.first);
    }
  }
  for (const auto& topic : topics) {
    publish(topic, _frame);
  }
}

// The method is ignored, and the path must match a key exactly; any other path answers 404.
core::http::result context_api::perform_request(core::http::method _method, boost::string_view _path) {
  const auto found = answers.find(std::string(_path));
  if (found == answers.end()) {
    return core::http::result("not found", 404);
  }
  return core::http::result(found->second, 200);
}

core::http::result context_api::perform_request(core::http::method _method, boost::string_view _path,
                                                boost::string_view _body) {
  return perform_request(_method, _path);
}

core::http::client::handle_ptr context_api::perform_async_request(core::http::method, std::string, callback) {
  return nullptr;
}

core::http::client::handle_ptr context_api::perform_async_request(core::http::method, std::string, std::string,
                                                                  callback) {
  return nullptr;
}

core::http::client::handle_ptr context_api::perform_async_request(core::http::method, std::string, std::string) {
  return nullptr;
}

std::string site_sublocations_answer() {
  return core::testing::read_file(SVEL_FUZZ_SITE_DIRECTORY "/sublocations.json");
}

std::string site_network_settings_answer() {
  return core::testing::read_file(SVEL_FUZZ_SITE_DIRECTORY "/network_settings.json");
}

std::string site_zan_anchors_answer() {
  return core::testing::read_file(SVEL_FUZZ_SITE_DIRECTORY "/zan_anchors.json");
}

const std::string& site_project() {
  static const std::string project = "north";
  return project;
}

namespace {

// Members are built in declaration order: the directory first, then the database file inside it,
// then the storage over it. They are destroyed in reverse order.
struct storage_file {
  core::testing::temp_directory directory{"svel-fuzz"};
  SQLite::Database database{directory.file("svel.db"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE};
  internal_storage_impl storage{database, get_runtime().logger};
};

// Every pair of the site gets a few answered and unanswered entries.
void fill_histories(internal_storage& _storage) {
  // A set, so an anchor id listed under more than one project is asked for only once.
  std::set<int> ids;
  for (const auto& project : _storage.get_projects_uids()) {
    const auto project_ids = _storage.get_anchors_ids(project);
    ids.insert(project_ids.begin(), project_ids.end());
  }
  // Shared across all pairs and advanced on every step, so pairs get different values. For
  // example, the first pair sees 90, 127, 164, 201 and 238, answered only at the odd tens: 127 and
  // 201.
  std::uint32_t lqi = 90;
  for (auto pair : _storage.get_measurements(ids)) {
    history entries(pair.data);
    // Five timestamps, from 1700000000 to 1700000040. The three divisible by 20 are unanswered.
    for (std::uint64_t ts = 1700000000; ts < 1700000050; ts += 10) {
      entries.push_back(history::measurement{ts % 20 == 0 ? boost::none : boost::optional<std::uint32_t>(lqi), ts});
      lqi = (lqi + 37) % 256;
    }
    if (const auto average = entries.get_adjusted_average_lqi()) {
      pair.adjusted_average_measurement.lqi = static_cast<std::uint8_t>(*average);
    }
    pair.adjusted_average_measurement.timestamp = 1700000040;
    _storage.update_measurement(pair);
  }
}

storage_file& get_storage_file() {
  static storage_file file;
  return file;
}

}  // namespace

internal_storage& get_storage() {
  return get_storage_file().storage;
}

rolled_back::rolled_back() {
  get_storage_file().database.exec("SAVEPOINT fuzz_input");
}

// ROLLBACK TO undoes the input's writes but leaves the savepoint open; RELEASE then removes it.
rolled_back::~rolled_back() {
  auto& database = get_storage_file().database;
  database.exec("ROLLBACK TO fuzz_input");
  database.exec("RELEASE fuzz_input");
}

internal_storage& get_site_storage() {
  // The lambda runs once. If it throws, the static stays uninitialised and the next call tries
  // again.
  static internal_storage& storage = []() -> internal_storage& {
    auto& filled = get_storage();
    auto& rt = get_runtime();
    context_api api;
    api.answers["/api/private/sublocations/"] = site_sublocations_answer();
    api.answers["/api/private/zan_anchors/"] = site_zan_anchors_answer();
    notifications stream;
    context::writable_context context;
    // The wait callback throws rather than blocking, so a context API that never answers becomes
    // an exception instead of a hang.
    const context_updater updater(context, api, stream, *rt.loop, rt.logger, [](std::chrono::milliseconds) {
      throw core::exception("the context API did not answer", CORE_LOCATION);
    });
    // The updater and the mirror live only within this lambda. What they write stays, because no
    // rolled_back savepoint is open here.
    const internal_storage_updater mirror(context, filled, rt.logger, get_settings());
    fill_histories(filled);
    return filled;
  }();
  return storage;
}

// Port 0 lets the system pick a free port. server, throttling and kept are declared before
// handler, so they exist when handler takes them.
rest_api::rest_api(bool _authorization, boost::optional<const token_verifier&> _token_verifier)
    : server(*get_runtime().loop, get_site_storage(), get_runtime().logger, 0),
      throttling(get_runtime().loop->get_timers(), false, 90, 80, "/proc/stat"),
      kept(get_site_storage(), get_runtime().logger),
      handler(get_site_storage(), throttling, server, kept, get_runtime().logger, get_settings(), _authorization,
              _token_verifier) {}

const settings& get_settings() {
  static const settings defaults;
  return defaults;
}

}  // namespace kavo::svel::fuzzing
