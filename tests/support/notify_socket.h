// A socket in the place of systemd's notification socket: the datagrams that
// sd_notify sends to NOTIFY_SOCKET, each with the time the kernel stamped on
// it as it was sent and the process that sent it. Keep reading while the
// sender runs: the kernel queues only a few datagrams (net.unix.max_dgram_qlen,
// often 10), and sd_notify's next send then waits for room.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kavo::svel::test_doubles {

class notify_socket {
 public:
  struct datagram {
    std::string text;
    std::chrono::system_clock::time_point sent;  // the kernel's stamp, not when the test read it
    pid_t sender = 0;
  };

  explicit notify_socket(std::string _path) : m_path(std::move(_path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_path.size() >= sizeof(address.sun_path)) {
      ADD_FAILURE() << "socket path too long: " << m_path;
      return;
    }
    std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        setsockopt(m_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0 ||
        setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0) {
      ADD_FAILURE() << "notification socket " << m_path << ": " << std::strerror(errno);
    }
  }

  ~notify_socket() {
    if (m_fd >= 0) {
      close(m_fd);
      unlink(m_path.c_str());
    }
  }

  notify_socket(const notify_socket&) = delete;
  notify_socket& operator=(const notify_socket&) = delete;

  const std::string& path() const { return m_path; }

  // Takes in the datagrams waiting, without blocking: all received so far.
  const std::vector<datagram>& receive() {
    for (;;) {
      char text[4096];
      iovec part{text, sizeof(text)};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(timespec))];
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      const auto size = recvmsg(m_fd, &message, MSG_DONTWAIT);
      if (size < 0) {
        return m_datagrams;
      }
      datagram received{std::string(text, static_cast<std::size_t>(size)), {}, 0};
      for (auto* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
          ucred credentials{};
          std::memcpy(&credentials, CMSG_DATA(header), sizeof(credentials));
          received.sender = credentials.pid;
        } else if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
          timespec stamp{};
          std::memcpy(&stamp, CMSG_DATA(header), sizeof(stamp));
          received.sent =
              std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
        }
      }
      m_datagrams.push_back(std::move(received));
    }
  }

 private:
  std::string m_path;
  int m_fd = -1;
  std::vector<datagram> m_datagrams;
};

}  // namespace kavo::svel::test_doubles
