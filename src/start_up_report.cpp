/*
 * Finds what the system says is wrong with using a file for reading or writing, takes an error's
 * text from get_string_error when it is libs::core::exception, and cuts an error down to its last
 * reason; start_up_report builds its failure lines from these. standard_error_is_the_journal
 * compares standard error's device and inode with JOURNAL_STREAM.
 */
#include "start_up_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kavo::svel {

namespace {
std::string folder_of(const std::string& _path) {
  const auto slash = _path.rfind('/');
  // "svel.pid" gives ".", "/svel.pid" gives "/", and "/run/svel/svel.pid" gives "/run/svel".
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : _path.substr(0, slash);
}

std::string system_error(int _error) {
  char buffer[256];
  return strerror_r(_error, buffer, sizeof(buffer));
}
}  // namespace

boost::optional<std::string> start_up_report::file_problem(const std::string& _path, file_use _use) {
  struct stat status {};
  if (::stat(_path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) {
      return system_error(EISDIR);
    }
    // A file to write must be readable as well as writable.
    if (::access(_path.c_str(), _use == file_use::read ? R_OK : R_OK | W_OK) != 0) {
      return system_error(errno);
    }
    return boost::none;
  }
  const int error = errno;
  // A missing file to read, or any other stat failure, is itself the problem.
  if (error != ENOENT || _use == file_use::read) {
    return system_error(error);
  }
  // A file to be made: its folder must be there and take new files.
  const std::string folder = folder_of(_path);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return system_error(errno);
  }
  return boost::none;
}

std::string start_up_report::reason(const std::exception& _error) {
  if (const auto* ours = dynamic_cast<const libs::core::exception*>(&_error)) {
    return ours->get_string_error();
  }
  return _error.what();
}

std::string start_up_report::last_part(const std::string& _error) {
  const auto separator = _error.rfind(": ");
  // Cuts at the last ": ", so "a: b: Invalid argument" gives "Invalid argument"; text with no
  // separator is kept whole.
  return separator == std::string::npos ? _error : _error.substr(separator + 2);
}

bool standard_error_is_the_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) {
    return false;
  }
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) {
    return false;
  }
  // "device:inode" of the stream systemd connected.
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) == stream;
}

}  // namespace kavo::svel
