/*
 * Reads this process's CPU time, start time, resident memory and open descriptor count from /proc,
 * turning clock ticks and pages into seconds and bytes with sysconf. A figure /proc does not give
 * stays 0.
 */
#include "process_figures.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace kavo::svel {

namespace {

// The fields of /proc/self/stat after the command name, which may hold blanks.
std::vector<std::string> stat_fields() {
  std::ifstream file("/proc/self/stat");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The name sits in parentheses and may itself hold ')' or blanks, so the fields are taken after
  // the last ')'.
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) {
    return {};
  }
  std::istringstream rest(text.substr(name_end + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// Seconds since the epoch at which the machine booted.
double boot_time() {
  std::ifstream file("/proc/stat");
  std::string key;
  while (file >> key) {
    if (key == "btime") {
      double seconds = 0;
      file >> seconds;
      return seconds;
    }
    file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

}  // namespace

process_figures process_figures::read() {
  process_figures figures;
  // Fields counted from 3 (state), as proc(5) numbers them.
  const auto fields = stat_fields();
  const auto field = [&](std::size_t _number) {
    // Field 14 sits at index 11; a field past the end reads as 0.
    return _number - 3 < fields.size() ? std::stod(fields[_number - 3]) : 0.0;
  };
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // User plus system ticks: 150 + 50 ticks at 100 ticks per second give 2 s.
  figures.cpu_seconds = (field(14) + field(15)) / ticks;
  // The start is counted in ticks since boot and made absolute with btime.
  figures.start_time_seconds = boot_time() + field(22) / ticks;
  figures.resident_memory_bytes = field(24) * page;
  std::error_code error;
  // Each entry in /proc/self/fd is one open descriptor; an error stops the count where it stands.
  for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    ++figures.open_fds;
  }
  return figures;
}

}  // namespace kavo::svel
