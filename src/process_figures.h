#pragma once

namespace kavo::svel {

// This process as the kernel accounts for it, read from /proc.
struct process_figures {
  double start_time_seconds = 0;  // since the epoch
  double cpu_seconds = 0;         // user and system
  double resident_memory_bytes = 0;
  double open_fds = 0;

  // Figures the kernel does not give stay 0.
  static process_figures read();
};

}  // namespace kavo::svel
