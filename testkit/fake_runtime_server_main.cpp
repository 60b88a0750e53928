// A stand-in for an agent runtime's local server in the launcher's tests. It listens on
// 127.0.0.1 at the port given by --port and answers the first line of each connection with
// "ok" when that line is the secret found in FAKE_SERVER_SECRET, else with "denied". Without a
// secret it complains on standard error and exits with status 1. SIGTERM makes it write
// "stopped" to standard error and exit with status 0. Options that shape its behaviour:
//   --listen-after MS        waits that long before it listens
//   --never-listen           never listens
//   --stderr BYTES           first writes that many "x" to standard error
//   --ignore-term            ignores SIGTERM
//   --pid-file PATH          writes its process id into PATH
//   --child-pid-file PATH    starts a child in its process group that sleeps until killed, and
//                            writes the child's process id into PATH
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace {

void on_term(int) {
  constexpr char kText[] = "stopped\n";
  (void)!::write(2, kText, sizeof kText - 1);
  ::_exit(0);
}

[[noreturn]] void sleep_forever() {
  for (;;) {
    ::pause();
  }
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string first_line(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 4096 && ::read(fd, &c, 1) == 1 && c != '\n') {
    line.push_back(c);
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int listen_after_ms = 0;
  bool never_listen = false;
  long stderr_bytes = 0;
  bool ignore_term = false;
  std::string pid_file;
  std::string child_pid_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--port") {
      port = std::atoi(value), ++i;
    } else if (arg == "--listen-after") {
      listen_after_ms = std::atoi(value), ++i;
    } else if (arg == "--never-listen") {
      never_listen = true;
    } else if (arg == "--stderr") {
      stderr_bytes = std::atol(value), ++i;
    } else if (arg == "--ignore-term") {
      ignore_term = true;
    } else if (arg == "--pid-file") {
      pid_file = value, ++i;
    } else if (arg == "--child-pid-file") {
      child_pid_file = value, ++i;
    }
  }
  ::signal(SIGTERM, ignore_term ? SIG_IGN : on_term);
  if (!pid_file.empty()) {
    std::ofstream(pid_file) << ::getpid() << "\n";
  }
  if (!child_pid_file.empty()) {
    const pid_t child = ::fork();
    if (child == 0) {
      sleep_forever();
    }
    std::ofstream(child_pid_file) << child << "\n";
  }
  if (stderr_bytes > 0) {
    write_all(2, std::string(static_cast<std::size_t>(stderr_bytes), 'x'));
  }
  const char* secret = std::getenv("FAKE_SERVER_SECRET");
  if (secret == nullptr || *secret == '\0') {
    write_all(2, "no secret in the environment\n");
    return 1;
  }
  if (never_listen) {
    sleep_forever();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(listen_after_ms));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    write_all(2, std::string("cannot listen: ") + std::strerror(errno) + "\n");
    return 2;
  }
  for (;;) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      continue;
    }
    write_all(conn, first_line(conn) == secret ? "ok\n" : "denied\n");
    ::close(conn);
  }
}
