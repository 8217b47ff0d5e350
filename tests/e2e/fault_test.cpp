// svel while the world around it fails: the context API, the publisher and
// the gateway go away and come back, the disk fills up, svel is killed or
// stopped under load, and clients hold connections without a word.
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "e2e/svel_and_sim.h"

namespace kavo::svel::e2e {
namespace {

class fault_test : public svel_and_sim {
 protected:
  // Bytes of history stored over all pairs: grows with every report taken in.
  long stored_bytes() {
    const auto rows = query("SELECT coalesce(sum(length(data)), 0) FROM measurements;");
    return rows.size() == 1 ? std::stol(rows[0][0]) : -1;
  }

  // History entries the REST API shows over every pair of the ten anchors
  // (each pair from both sides): what svel has stored, as svel reads it.
  std::size_t served_history_entries() {
    std::size_t entries = 0;
    for (const auto& anchor : ten_anchors()) {
      const auto answer = get("/api/anchors/neighbors/history?anchor_uid=" + anchor.uid);
      if (answer && answer->status == 200) {
        for (auto at = answer->body.find("\"ts\":"); at != std::string::npos;
             at = answer->body.find("\"ts\":", at + 1)) {
          ++entries;
        }
      }
    }
    return entries;
  }

  // Measurements expire after 3 s, so that collection never runs out of
  // pairs to measure and its going on shows in the stored histories.
  void start_svel_collecting() { start_svel(12, 2, 3); }

  void kill_sim() {
    ASSERT_TRUE(m_sim->signal(SIGKILL));
    ASSERT_TRUE(m_sim->wait_exit());
    m_sim.reset();
  }

  // While writes fail: the failures are logged, REST still answers and the
  // timers go on (new failures each second), svel keeps running.
  template <typename Failures>
  void expect_serving_while_writes_fail(Failures _failures) {
    ASSERT_TRUE(wait_for([&] { return _failures() >= 2; }, 20s)) << logs();
    const auto answer = get("/api/svel/state");
    ASSERT_TRUE(answer) << logs();
    EXPECT_EQ(answer->status, 200);
    const auto so_far = _failures();
    ASSERT_TRUE(wait_for([&] { return _failures() >= so_far + 2; }, 10s)) << logs();
    EXPECT_FALSE(m_svel->exited());
  }

  // The simulator listens and publishes once it says it is ready.
  void wait_until_sim_ready() {
    ASSERT_TRUE(wait_for(
        [&] { return libs::core::testing::read_file(m_sim_logs.back()).find("ready:") != std::string::npos; }, 10s))
        << logs();
  }
};

// libfaketime, which lets a test move svel's clocks (the steady one too).
std::string faketime_library() {
  glob_t found{};
  std::string path;
  if (::glob("/usr/lib/*/faketime/libfaketimeMT.so.1", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
    path = found.gl_pathv[0];
  }
  ::globfree(&found);
  return path;
}

TEST_F(fault_test, context_api_down_at_start_then_up_and_a_reload_while_it_is_down_changes_nothing) {
  const auto faketime = faketime_library();
  ASSERT_FALSE(faketime.empty()) << "libfaketime is missing (scripts/install-deps installs it)";
  const auto clock_offset = m_directory.file("svel-clock");
  libs::core::testing::write_file(clock_offset, "+0");
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  // The sanitizer's runtime would refuse a library preloaded before it.
  m_svel_launcher = {"/usr/bin/env", "LD_PRELOAD=" + faketime, "FAKETIME_TIMESTAMP_FILE=" + clock_offset,
                     "FAKETIME_NO_CACHE=1",
                     "ASAN_OPTIONS=" + std::string(asan_options ? asan_options : "") + ":verify_asan_link_order=0"};

  auto anchors = ten_anchors();
  start_sim(scenario_json(anchors, "", 3));
  start_svel();
  wait_until_serving();
  EXPECT_GE(seconds_since_sim_start(), 3.0);
  EXPECT_GE(count_lines("Request failed with code: 503, addr: /api/private/sublocations/"), 1u) << logs();
  ASSERT_TRUE(wait_for([&] { return query("SELECT count(*) FROM anchors;") == table_rows{{"10"}}; }, 10s)) << logs();
  // What the context gives, and the pairs made from it.
  const std::string all_anchors =
      "SELECT anchor_id, anchor_uid, project_uid, mac, node_id, area_uid, x, y, z, battery FROM anchors ORDER BY 1;";
  const std::string all_areas = "SELECT * FROM areas ORDER BY 1;";
  const std::string all_pairs = "SELECT anchor_id_1, anchor_id_2 FROM measurements ORDER BY 1, 2;";
  const auto anchors_before = query(all_anchors);
  const auto areas_before = query(all_areas);
  const auto pairs_before = query(all_pairs);
  ASSERT_FALSE(pairs_before.empty());

  // The context API goes away; three hours later every periodic reload fails.
  kill_sim();
  const std::string anchors_failed = "addr: /api/private/zan_anchors/";
  const std::string sublocations_failed = "addr: /api/private/sublocations/";
  const std::string settings_failed = "network_settings: request failed";
  const auto failed_before =
      std::make_tuple(count_lines(anchors_failed), count_lines(sublocations_failed), count_lines(settings_failed));
  libs::core::testing::write_file(clock_offset, "+10800");
  ASSERT_TRUE(wait_for(
      [&] {
        return count_lines(anchors_failed) > std::get<0>(failed_before) &&
               count_lines(sublocations_failed) > std::get<1>(failed_before) &&
               count_lines(settings_failed) > std::get<2>(failed_before);
      },
      20s))
      << logs();
  EXPECT_EQ(query(all_anchors), anchors_before) << logs();
  EXPECT_EQ(query(all_areas), areas_before) << logs();
  EXPECT_EQ(query(all_pairs), pairs_before) << logs();
  const auto during = state();
  ASSERT_TRUE(during) << logs();
  EXPECT_EQ((*during)["anchors"].asUInt(), 10u);

  // Up again without a9: the next reload takes it away, so reloads still work.
  anchors[9].extra = R"(,"present":false)";
  start_sim(scenario_json(anchors));
  wait_until_sim_ready();
  libs::core::testing::write_file(clock_offset, "+21600");
  ASSERT_TRUE(wait_for([&] { return query("SELECT count(*) FROM anchors;") == table_rows{{"9"}}; }, 20s)) << logs();
  EXPECT_EQ(query("SELECT count(*) FROM anchors WHERE anchor_uid = 'a9';"), table_rows{{"0"}});

  stop_both();
}

TEST_F(fault_test, publisher_restarted_while_svel_runs_notifications_and_reports_flow_again) {
  start_sim(scenario_json(ten_anchors()));
  start_svel_collecting();
  wait_until_serving();
  ASSERT_TRUE(wait_for([&] { return stored_bytes() > 0; }, 20s)) << logs();

  kill_sim();
  const auto before = stored_bytes();
  const auto svel_pid = m_svel->pid();
  // a2 moves far away soon after the new start: a notification only the new
  // publisher sends.
  start_sim(
      scenario_json(ten_anchors(), R"({"at":2,"type":"move","anchor":"a2","position":{"x":100000,"y":0,"z":2700}})"));
  const std::string pairs_of_a2 =
      "SELECT count(*), sum(m.flags = 1) FROM measurements m JOIN anchors a ON a.anchor_id IN (m.anchor_id_1, "
      "m.anchor_id_2) WHERE a.anchor_uid = 'a2';";
  ASSERT_TRUE(wait_for(
      [&] {
        const auto rows = query(pairs_of_a2);
        return rows.size() == 1 && rows[0][0] != "0" && rows[0][0] == rows[0][1];
      },
      20s))
      << "the move was not taken in\n"
      << logs();
  ASSERT_TRUE(wait_for([&] { return stored_bytes() > before; }, 20s)) << "no report stored\n" << logs();
  EXPECT_EQ(m_svel->pid(), svel_pid);
  EXPECT_FALSE(m_svel->exited());

  stop_both();
}

TEST_F(fault_test, gateway_absent_is_logged_once_per_episode_and_collection_resumes_when_it_is_back) {
  const std::vector<std::string> no_gateway{"--gateway", "ipc://" + m_directory.file("elsewhere")};
  const std::string full = "The binary output queue is full!";
  const std::string sent = "To ZAN: ";
  start_sim(scenario_json(ten_anchors()), no_gateway);
  start_svel();
  wait_until_serving();
  ASSERT_TRUE(wait_for([&] { return count_lines(full) == 1; }, 15s)) << logs();
  // The requests of the next seconds find it gone as well: still the one
  // line, nothing sent.
  EXPECT_FALSE(wait_for([&] { return count_lines(full) > 1 || count_lines(sent) > 0; }, 3s)) << logs();
  EXPECT_EQ(stored_bytes(), 0);

  // The gateway comes back: commands go out and reports are stored.
  kill_sim();
  start_sim(scenario_json(ten_anchors()));
  ASSERT_TRUE(wait_for([&] { return count_lines(sent) > 0 && stored_bytes() > 0; }, 20s)) << logs();
  EXPECT_EQ(count_lines(full), 1u) << logs();

  // Gone again: a second episode, a second line.
  kill_sim();
  start_sim(scenario_json(ten_anchors()), no_gateway);
  ASSERT_TRUE(wait_for([&] { return count_lines(full) == 2; }, 15s)) << logs();

  stop_both();
}

// Writes until the file system has no room left; the file is the room taken.
void fill_up(const std::string& _path) {
  const int file = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0) << _path << ": " << std::strerror(errno);
  const std::string block(4096, 'x');
  while (::write(file, block.data(), block.size()) > 0) {
  }
  EXPECT_EQ(errno, ENOSPC);
  ::close(file);
}

// The database on a small file system of svel's own (a tmpfs in a mount
// namespace), filled up while svel runs and freed again.
TEST_F(fault_test, disk_full_while_running_errors_are_logged_rest_and_timers_go_on_and_writes_resume) {
  const auto disk = m_directory.file("disk");
  ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
  m_database_file = disk + "/svel.db";
  m_svel_launcher = {
      "/usr/bin/unshare", "-rm", "/bin/sh", "-c", "mount -t tmpfs -o size=4m tmpfs \"$0\" && exec \"$@\"", disk};
  start_sim(scenario_json(ten_anchors()));
  start_svel_collecting();
  // The disk as svel sees it, from outside its namespace. SQLite would
  // follow the link to our own root: what is stored is read through REST.
  const auto disk_seen = "/proc/" + std::to_string(m_svel->pid()) + "/root" + disk;
  wait_until_serving();
  ASSERT_TRUE(wait_for([&] { return served_history_entries() > 0; }, 20s)) << logs();

  fill_up(disk_seen + "/filler");
  // The collector tries again each second (a request whose time cannot be
  // stored is not sent): its failures show that the timers still run.
  ASSERT_NO_FATAL_FAILURE(expect_serving_while_writes_fail([&] { return count_lines("database or disk is full"); }));

  const auto while_full = served_history_entries();
  ASSERT_EQ(::unlink((disk_seen + "/filler").c_str()), 0);
  ASSERT_TRUE(wait_for([&] { return served_history_entries() > while_full; }, 20s)) << "writes did not resume\n"
                                                                                    << logs();

  stop_both();
}

// The database on an ext4 file system of svel's own (a loop mount in a mount
// namespace, which needs root) that the kernel turns read-only after an
// error, as it does with errors=remount-ro. Such a file system comes back
// only with a new mount: svel started again on it writes again.
TEST_F(fault_test, database_turned_read_only_while_running_errors_are_logged_rest_and_timers_go_on_no_crash) {
  ASSERT_EQ(::access("/dev/loop-control", W_OK), 0) << "needs root and loop devices";
  const auto image = m_directory.file("disk.img");
  const auto disk = m_directory.file("disk");
  ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
  {
    const int file = ::open(image.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::ftruncate(file, 16 << 20), 0);
    ::close(file);
    child_process mkfs("/sbin/mkfs.ext4", {"-q", "-F", image}, m_directory.file("mkfs.out"));
    const auto status = mkfs.wait_exit();
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << libs::core::testing::read_file(m_directory.file("mkfs.out"));
  }
  m_database_file = disk + "/svel.db";
  m_svel_launcher = {"/usr/bin/unshare",
                     "-m",
                     "/bin/sh",
                     "-c",
                     "mount -o loop,errors=remount-ro \"$1\" \"$0\" && shift && exec \"$@\"",
                     disk,
                     image};
  start_sim(scenario_json(ten_anchors()));
  start_svel_collecting();
  wait_until_serving();
  ASSERT_TRUE(wait_for([&] { return served_history_entries() > 0; }, 20s)) << logs();

  // The kernel's own error path, as after a failed write of the device.
  std::string device;
  {
    std::ifstream mounts("/proc/" + std::to_string(m_svel->pid()) + "/mountinfo");
    for (std::string line; std::getline(mounts, line) && device.empty();) {
      if (line.find(" " + disk + " ") != std::string::npos) {
        const auto source = line.find(" /dev/", line.find(" - "));
        device = line.substr(source + 6, line.find(' ', source + 1) - source - 6);
      }
    }
  }
  ASSERT_FALSE(device.empty()) << "the file system of svel's database is not mounted";
  std::ofstream("/sys/fs/ext4/" + device + "/trigger_fs_error") << "the database made read-only";

  const auto failures = [&] { return count_lines("disk I/O error") + count_lines("readonly database"); };
  ASSERT_NO_FATAL_FAILURE(expect_serving_while_writes_fail(failures));
  const auto while_read_only = served_history_entries();
  stop_svel();

  // Mounted anew, the same database takes reports again.
  start_svel_collecting();
  wait_until_serving();
  ASSERT_TRUE(wait_for([&] { return served_history_entries() > while_read_only; }, 20s)) << "writes did not resume\n"
                                                                                         << logs();

  stop_both();
}

// Files that turn read-only under svel's open descriptors and writable again,
// which a library loaded into svel stands in for (the kernel gives write
// access back only with a new mount): svel writes again without a restart.
TEST_F(fault_test, database_read_only_for_a_while_errors_are_logged_and_writes_resume_without_a_restart) {
  const auto disk = m_directory.file("disk");
  ASSERT_EQ(::mkdir(disk.c_str(), 0700), 0);
  const auto read_only = m_directory.file("read-only");
  m_database_file = disk + "/svel.db";
  // The library comes before the sanitizers' runtime, which would refuse that.
  const char* asan_options = std::getenv("ASAN_OPTIONS");
  m_svel_launcher = {"/usr/bin/env", std::string("LD_PRELOAD=") + READ_ONLY_FILES_LIBRARY,
                     "READ_ONLY_FILES_FOLDER=" + disk, "READ_ONLY_FILES_FLAG=" + read_only,
                     "ASAN_OPTIONS=" + std::string(asan_options ? asan_options : "") + ":verify_asan_link_order=0"};
  start_sim(scenario_json(ten_anchors()));
  start_svel_collecting();
  wait_until_serving();
  ASSERT_TRUE(wait_for([&] { return served_history_entries() > 0; }, 20s)) << logs();

  libs::core::testing::write_file(read_only, "");
  const auto failures = [&] { return count_lines("disk I/O error") + count_lines("readonly database"); };
  ASSERT_NO_FATAL_FAILURE(expect_serving_while_writes_fail(failures));

  const auto while_read_only = served_history_entries();
  ASSERT_EQ(::unlink(read_only.c_str()), 0);
  ASSERT_TRUE(wait_for([&] { return served_history_entries() > while_read_only; }, 20s)) << "writes did not resume\n"
                                                                                         << logs();
  const auto after = failures();
  ASSERT_TRUE(wait_for([&] { return served_history_entries() > while_read_only + 2; }, 20s)) << logs();
  EXPECT_EQ(failures(), after) << logs();

  stop_both();
  EXPECT_EQ(query("PRAGMA integrity_check;"), (table_rows{{"ok"}}));
}

// Three kills, each right after a request went out, while its answers are
// being stored.
TEST_F(fault_test, killed_during_collection_loses_nothing_committed_and_collects_again_after_a_restart) {
  start_sim(scenario_json(ten_anchors()));
  // History length, time of the newest entry, time of the last request: none
  // goes back.
  const std::string pairs =
      "SELECT anchor_id_1, anchor_id_2, length(data), timestamp, req_ts FROM measurements ORDER BY 1, 2;";
  long at_kill = 0;
  for (int kill = 0; kill < 3; ++kill) {
    start_svel_collecting();
    wait_until_serving();
    ASSERT_TRUE(wait_for([&] { return stored_bytes() > at_kill + 100; }, 30s)) << "kill " << kill << "\n" << logs();

    // What a reader sees has been committed.
    const auto committed = query(pairs);
    ASSERT_FALSE(committed.empty());
    const auto sent = count_lines("To ZAN: ");
    ASSERT_TRUE(wait_for([&] { return count_lines("To ZAN: ") > sent; }, 10s)) << logs();
    ASSERT_TRUE(m_svel->signal(SIGKILL));
    const auto status = m_svel->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status)) << describe_status(*status);

    EXPECT_EQ(query("PRAGMA integrity_check;"), table_rows{{"ok"}}) << "kill " << kill;
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> after;
    for (const auto& row : query(pairs)) {
      after[{row[0], row[1]}] = row;
    }
    for (const auto& row : committed) {
      const auto found = after.find({row[0], row[1]});
      ASSERT_NE(found, after.end()) << "pair " << row[0] << "-" << row[1] << " lost at kill " << kill;
      for (const std::size_t column : {2, 3, 4}) {
        if (row[column] != "NULL") {
          EXPECT_GE(std::stol(found->second[column]), std::stol(row[column]))
              << "pair " << row[0] << "-" << row[1] << " column " << column << " at kill " << kill;
        }
      }
    }
    at_kill = stored_bytes();
  }

  // Collection goes on where it stopped.
  start_svel_collecting();
  wait_until_serving();
  ASSERT_TRUE(wait_for([&] { return stored_bytes() > at_kill; }, 20s)) << logs();

  stop_both();
}

// A client that pipelines requests on one connection and reads every answer.
// A holding one sends many at once and reads nothing until svel is told to
// stop, so that answers are still being written then.
struct load_client {
  bool holds = false;
  std::atomic<std::size_t> complete{0};
  std::size_t cut = 0;  // a response begun and not finished
  std::string failure;
};

void run_client(unsigned short _port, const std::atomic_bool& _stopping, load_client& _result) {
  try {
    test_doubles::raw_client client(_port);
    boost::beast::flat_buffer buffer;
    const std::string pair =
        test_doubles::request_text("GET", "/api/anchors/neighbors?all_neighbors", {{"X-User-Project", "p"}}) +
        test_doubles::request_text("GET", "/api/svel/state", {{"X-User-Project", "p"}});
    const int pairs = _result.holds ? 16 : 2;
    std::string batch;
    for (int i = 0; i < pairs; ++i) {
      batch += pair;
    }
    // Going on after the signal: requests already sent are answered or refused whole.
    for (int after_stop = 0; after_stop < 50;) {
      after_stop += _stopping ? 1 : 0;
      if (!client.try_send(batch)) {
        return;
      }
      while (_result.holds && !_stopping) {
        std::this_thread::sleep_for(1ms);
      }
      for (int i = 0; i < 2 * pairs; ++i) {
        boost::beast::http::response_parser<boost::beast::http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        boost::system::error_code error;
        boost::beast::http::read(client, buffer, parser, error);
        if (error) {
          if (parser.got_some() || buffer.size() > 0) {
            ++_result.cut;
            _result.failure = error.message();
          }
          return;
        }
        const auto& response = parser.get();
        if (response.result_int() == 200 && response.has_content_length()) {
          ++_result.complete;
        }
      }
    }
  } catch (const std::exception& error) {
    if (!_stopping) {
      _result.failure = error.what();
    }
  }
}

TEST_F(fault_test, sigterm_under_rest_load_exits_with_0_and_cuts_no_response_in_half) {
  start_sim(scenario_json(ten_anchors()), {"--anchors", "200"});
  start_svel();
  wait_until_serving();

  std::atomic_bool stopping{false};
  std::vector<load_client> results(6);
  results[0].holds = results[1].holds = true;
  std::vector<std::thread> clients;
  for (auto& result : results) {
    clients.emplace_back([&] { run_client(m_rest_port, stopping, result); });
  }
  const auto answered = [&] {
    std::size_t total = 0;
    for (const auto& result : results) {
      total += result.complete;
    }
    return total;
  };
  EXPECT_TRUE(poll_until([&] { return answered() >= 60; }, 30s));
  stopping = true;
  stop_svel();
  for (auto& client : clients) {
    client.join();
  }
  for (const auto& result : results) {
    EXPECT_EQ(result.cut, 0u) << (result.holds ? "holding client: " : "") << result.failure << " after "
                              << result.complete << " whole answers\n"
                              << logs();
    EXPECT_GT(result.complete, 0u) << (result.holds ? "holding client: " : "") << result.failure;
  }

  ASSERT_TRUE(m_sim->signal(SIGTERM));
  EXPECT_TRUE(m_sim->wait_exit());
}

// Descriptors for the idle connections: the soft limit raised up to the hard
// one; svel, started afterwards, inherits it.
bool enough_descriptors(rlim_t _wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return false;
  }
  if (limit.rlim_cur < _wanted && limit.rlim_max >= _wanted) {
    limit.rlim_cur = _wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur >= _wanted;
}

TEST_F(fault_test, two_thousand_idle_connections_are_closed_after_30_s_and_requests_are_served_meanwhile) {
  constexpr std::size_t idle_count = 2000;
  ASSERT_TRUE(enough_descriptors(idle_count + 500)) << "RLIMIT_NOFILE too low for " << idle_count << " connections";
  start_sim(scenario_json(ten_anchors()));
  start_svel();
  wait_until_serving();

  const auto opened = std::chrono::steady_clock::now();
  std::vector<pollfd> idle;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(m_rest_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (std::size_t i = 0; i < idle_count; ++i) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0) << std::strerror(errno);
    ASSERT_EQ(::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << "connection " << i << ": " << std::strerror(errno);
    idle.push_back({socket, POLLIN, 0});
  }
  const auto all_open = std::chrono::steady_clock::now();

  // Waits for every idle connection to be closed by svel, asking for the state
  // every second meanwhile.
  std::size_t closed = 0;
  std::size_t served = 0, asked = 0;
  auto first_close = std::chrono::steady_clock::time_point::max();
  auto next_request = std::chrono::steady_clock::now();
  while (closed < idle.size() && std::chrono::steady_clock::now() - all_open < 45s && !m_svel->exited()) {
    if (std::chrono::steady_clock::now() >= next_request) {
      ++asked;
      const auto answer = get("/api/svel/state");
      served += answer && answer->status == 200 ? 1 : 0;
      next_request += 1s;
    }
    debug_lines();  // 2,000 time-outs are logged at once: keep the endpoint's queue short
    if (::poll(idle.data(), idle.size(), 100) <= 0) {
      continue;
    }
    for (auto& connection : idle) {
      if (connection.fd >= 0 && connection.revents != 0) {
        char byte;
        if (::recv(connection.fd, &byte, 1, MSG_DONTWAIT) <= 0) {
          first_close = std::min(first_close, std::chrono::steady_clock::now());
          ::close(connection.fd);
          connection.fd = -1;  // poll skips it from now on
          ++closed;
        }
      }
    }
  }
  for (const auto& connection : idle) {
    if (connection.fd >= 0) {
      ::close(connection.fd);
    }
  }
  EXPECT_EQ(closed, idle.size()) << logs();
  EXPECT_GE(first_close - opened, 29s);
  EXPECT_GE(asked, 25u);
  EXPECT_EQ(served, asked);

  stop_both();
}

}  // namespace
}  // namespace kavo::svel::e2e
