#include "client/tasks/standing.hpp"

#include <system_error>

#include "client/state/confined.hpp"
#include "client/state/log.hpp"
#include "client/state/platform.hpp"

namespace parlox_client::tasks::standing {

namespace fs = std::filesystem;

std::optional<fs::path> file(const fs::path& home, std::string_view folder,
                             std::string_view agent) {
  if (agent.empty() || agent == "." || agent == ".." ||
      agent.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  return home / folder / fs::path(agent);
}

void keep(const fs::path& home, std::string_view folder, const std::string& agent,
          const std::optional<std::string>& text, std::string_view what) {
  const auto path = file(home, folder, agent);
  if (!path) {
    return;
  }
  std::error_code ec;
  if (!text) {
    fs::remove(*path, ec);
    return;
  }
  if (auto made = create_private_dir(path->parent_path()); !made) {
    ec = made.error();
  } else if (auto written = platform::write_private(*path, *text); !written) {
    ec = written.error();
  }
  if (ec) {
    log::event(spdlog::level::warn, "parlox_client::tasks", "cannot keep " + std::string(what),
               {log::field("agent", agent), log::field("error", ec.message())});
  }
}

std::optional<std::string> read(const fs::path& home, std::string_view folder,
                                std::string_view agent, std::size_t limit) {
  const auto path = file(home, folder, agent);
  if (!path) {
    return std::nullopt;
  }
  auto text = confined::read(home, *path, limit);
  if (!text) {
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace parlox_client::tasks::standing
