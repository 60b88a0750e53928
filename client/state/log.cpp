#include "client/state/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

namespace parlox_client::log {
namespace {

// The logger's name stands in the place of the module path.
constexpr std::string_view kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

}  // namespace

std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink,
                                            spdlog::level::level_enum level) {
  auto logger = std::make_shared<spdlog::logger>("parlox", std::move(sink));
  logger->set_pattern(std::string(kPattern), spdlog::pattern_time_type::utc);
  logger->set_level(level);
  return logger;
}

void event(spdlog::level::level_enum level, std::string_view module, std::string_view message,
           std::span<const Field> fields) {
  spdlog::logger* base = spdlog::default_logger_raw();
  if (base == nullptr || !base->should_log(level)) {
    return;
  }
  std::string line(message);
  for (const Field& f : fields) {
    line += fmt::format(" {}={}", f.key, f.value);
  }
  // The sinks, and the formatter they hold, are shared: only the name that fills the module
  // path differs, and it lives as long as this one line.
  spdlog::logger scoped(std::string(module), base->sinks().begin(), base->sinks().end());
  scoped.set_level(level);
  scoped.log(level, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace parlox_client::log
