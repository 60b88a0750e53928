// Counts what the threads of a process (or of this one) do from the moment they are attached:
// the system calls they enter, by name, and their time on a CPU, through the kernel's
// performance counters (the raw_syscalls and syscalls tracepoints and the task clock). Each
// counter is inherited by the threads the attached ones start later. The time on a CPU needs
// the right to count (root, or perf_event_paranoid of 1 or less); the system calls also need
// tracefs mounted, and without it only they are left uncounted.
#pragma once

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlox_bench {

class SyscallCounter {
 public:
  // The system calls counted one by one beside the total.
  static inline const std::vector<std::string> kNamed = {
      "futex",           "openat",      "close",      "read",        "pread64",
      "write",           "pwrite64",    "fcntl",      "newfstatat",  "fstat",
      "lseek",           "access",      "epoll_wait", "epoll_pwait", "epoll_ctl",
      "timerfd_settime", "sched_yield", "poll",       "ppoll",       "sendto",
      "recvfrom",        "sendmsg",     "recvmsg",    "getrandom",   "nanosleep",
      "clock_nanosleep", "madvise",     "mmap",       "munmap",      "socket",
      "connect",         "getpid",      "unlink",     "fdatasync",   "fsync",
      "eventfd2"};

  SyscallCounter() = default;
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;
  ~SyscallCounter() {
    for (const Counter& c : counters_) {
      ::close(c.fd);
    }
  }

  // Starts counting every thread of `pid` (0: only the calling thread) and the threads they
  // start from now on; false when the kernel refuses the task clock. Whether the system calls
  // are counted too is `counts_syscalls`.
  bool attach(pid_t pid) {
    std::vector<pid_t> threads;
    if (pid == 0) {
      threads.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
    } else {
      std::error_code ec;
      for (const auto& entry :
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        threads.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
      }
    }
    const auto total = tracepoint("raw_syscalls/sys_enter");
    syscalls_ = total.has_value();
    if (threads.empty()) {
      return false;
    }
    for (pid_t tid : threads) {
      std::string comm;
      std::ifstream(pid == 0 ? "/proc/thread-self/comm"
                             : "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                                   "/comm") >>
          comm;
      comm += "/" + std::to_string(tid);
      if (!open_counter(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK, tid, kCpu, comm)) {
        return false;
      }
      if (!syscalls_) {
        continue;
      }
      if (!open_counter(PERF_TYPE_TRACEPOINT, *total, tid, "", comm)) {
        syscalls_ = false;
        continue;
      }
      for (const std::string& name : kNamed) {
        if (const auto id = tracepoint("syscalls/sys_enter_" + name)) {
          (void)open_counter(PERF_TYPE_TRACEPOINT, *id, tid, name, comm);
        }
      }
    }
    return true;
  }

  // Whether `attach` counts the system calls of every thread it attached.
  bool counts_syscalls() const { return syscalls_; }

  struct Counts {
    std::uint64_t syscalls = 0;
    double cpu_seconds = 0;
    std::vector<std::pair<std::uint64_t, std::string>> by_name;    // largest first
    std::vector<std::pair<std::uint64_t, std::string>> by_thread;  // system calls, largest first
  };

  // What was counted since `attach`.
  Counts read() const {
    Counts out;
    std::map<std::string, std::uint64_t> names, threads;
    for (const Counter& c : counters_) {
      std::uint64_t value = 0;
      if (::read(c.fd, &value, sizeof value) != sizeof value) {
        continue;
      }
      if (c.name.empty()) {
        out.syscalls += value;
        threads[c.thread] += value;
      } else if (c.name == kCpu) {
        out.cpu_seconds += static_cast<double>(value) / 1e9;
      } else {
        names[c.name] += value;
      }
    }
    for (auto& [name, n] : names) {
      if (n > 0) {
        out.by_name.emplace_back(n, name);
      }
    }
    for (auto& [name, n] : threads) {
      out.by_thread.emplace_back(n, name);
    }
    std::ranges::sort(out.by_name, std::greater<>());
    std::ranges::sort(out.by_thread, std::greater<>());
    return out;
  }

 private:
  static constexpr const char* kCpu = "(cpu)";
  struct Counter {
    int fd;
    std::string name;    // "" for the total
    std::string thread;  // the thread's name and id when attached
  };

  static std::optional<std::uint64_t> tracepoint(const std::string& event) {
    for (const char* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
      std::ifstream in(root + event + "/id");
      std::uint64_t id = 0;
      if (in >> id) {
        return id;
      }
    }
    return std::nullopt;
  }

  bool open_counter(std::uint32_t type, std::uint64_t config, pid_t tid, std::string name,
                    std::string thread) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = type;
    attr.config = config;
    attr.inherit = 1;
    const int fd =
        static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd < 0) {
      return false;
    }
    counters_.push_back({fd, std::move(name), std::move(thread)});
    return true;
  }

  std::vector<Counter> counters_;
  bool syscalls_ = false;
};

// "n name, n name, ..." of the first `count` entries, each divided by `seconds`.
inline std::string per_second(const std::vector<std::pair<std::uint64_t, std::string>>& list,
                              double seconds, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < list.size() && i < count; ++i) {
    out += (i == 0 ? "" : ", ") +
           std::to_string(static_cast<long>(static_cast<double>(list[i].first) / seconds + 0.5)) +
           " " + list[i].second;
  }
  return out;
}

}  // namespace parlox_bench
