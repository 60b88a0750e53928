// Structured log events: a module path, a message and key=value fields, written by the one
// process-wide logger to standard error as "time level module: message key=value ...".
#pragma once

#include <fmt/format.h>
#include <spdlog/common.h>

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace parlox_client::log {

// One field of an event: its key and its value as text.
struct Field {
  std::string_view key;
  std::string value;
};

// A field from any value fmt can format.
template <typename T>
[[nodiscard]] Field field(std::string_view key, const T& value) {
  return Field{key, fmt::format("{}", value)};
}

// The logger to install as the process's one logger: writes to `sink` from `level` up, each
// line with a UTC time stamp, the level, the event's module path (the logger's own name,
// "parlox", for events logged without one), the message and its fields.
[[nodiscard]] std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink,
                                                          spdlog::level::level_enum level);

// Logs one event of `module` (a module path such as "parlox_client::store") through the
// installed logger; nothing is formatted when the level is filtered out.
void event(spdlog::level::level_enum level, std::string_view module, std::string_view message,
           std::span<const Field> fields);
inline void event(spdlog::level::level_enum level, std::string_view module,
                  std::string_view message, std::initializer_list<Field> fields = {}) {
  event(level, module, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace parlox_client::log
