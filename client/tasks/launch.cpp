/*
 * Prepares what a run needs to start: model arguments, a process built from a finished command,
 * and a loopback port. For the model, the runtime's configuration file is located and read if
 * possible, and its text goes to the template together with the chosen model. A port stays taken
 * while its reservation holds the bound socket; `free_local_port` lets the reservation go on
 * return and keeps just the number. Socket failures come back as errors, while an unreadable
 * configuration counts as none.
 */
#include "client/tasks/launch.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace parlox_client::tasks {

namespace {

// A non-empty value of the environment variable `name`.
std::optional<std::string> env_value(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

// Where the runtime keeps its own configuration, as `model_args` looks for it.
std::filesystem::path config_path(const parlox_runtime::template_::Template& tmpl,
                                  const std::string& written) {
  std::filesystem::path path = written;
  if (written.starts_with("~/")) {
    // Without HOME the path keeps its literal "~/".
    if (auto home = env_value("HOME")) {
      path = std::filesystem::path(*home) / written.substr(2);
    }
  }
  // The directory variable wins over the written folder and keeps only the file name:
  // "~/.x/a.toml" with "/data" gives "/data/a.toml".
  if (tmpl.config_home_env) {
    if (auto dir = env_value(*tmpl.config_home_env)) {
      path = std::filesystem::path(*dir) / path.filename();
    }
  }
  return path;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) {
    return std::nullopt;
  }
  return std::move(out).str();
}

}  // namespace

std::vector<std::string> model_args(const parlox_runtime::template_::Template& tmpl,
                                    const std::optional<std::string>& model) {
  if (!tmpl.model) {
    if (model) {
      spdlog::warn(
          "配置里为 Agent 指定了模型，但这个运行时的模型要在它自己的配置里改：这里的设置没有用上 "
          "runtime={}",
          tmpl.name);
    }
    return {};
  }
  // Owns the characters that `config` only views, so it must outlive the call to `launch_args`.
  std::optional<std::string> text;
  if (tmpl.model->config_file) {
    text = read_text(config_path(tmpl, *tmpl.model->config_file));
  }
  std::optional<std::string_view> config;
  if (text) {
    config = *text;
  }
  std::optional<std::string_view> chosen;
  if (model) {
    chosen = *model;
  }
  return tmpl.model->launch_args(config, chosen);
}

platform::Command process_command(const Command& command, const std::filesystem::path& dir) {
  platform::Command out(command.program);
  out.args(command.args);
  // Must come before the variables are added, or it would remove them too.
  out.env_clear();
  for (const auto& [name, value] : command.env) {
    out.env(name, value);
  }
  out.current_dir(dir);
  // Order matters, as a descriptor's position decides its number in the child.
  for (const auto& fd : command.fds) {
    out.pass(fd);
  }
  return out;
}

std::expected<PortReservation, Error> PortReservation::make() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return std::unexpected(
        Error::invalid(fmt::format("cannot open a socket: {}", std::strerror(errno))));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the system choose; `getsockname` then reads the chosen number back.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(
        Error::invalid(fmt::format("cannot bind a loopback port: {}", std::strerror(errno))));
  }
  return PortReservation(std::move(fd), ntohs(addr.sin_port));
}

std::expected<std::uint16_t, Error> free_local_port() {
  auto reserved = PortReservation::make();
  if (!reserved) {
    return std::unexpected(reserved.error());
  }
  return reserved->port();
}

}  // namespace parlox_client::tasks
