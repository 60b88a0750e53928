#include "client/tasks/grant_cache.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <string_view>

#include "proto/jcs.hpp"
#include "proto/time.hpp"

namespace parlox_client::tasks {

namespace json = parlox_proto::json;
using error::Error;

namespace {

constexpr std::string_view kInsertGrant =
    "INSERT OR REPLACE INTO grants_cache (agent, peer, direction, level, active, not_before, "
    "expires_at, max_wakes_per_hour, max_tasks_per_day, max_tokens_per_day, "
    "max_minutes_per_day, workspaces, updated_at, owner_friend_v2) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::optional<std::int64_t> level_of(const json::Value* level) {
  const std::string* text = level == nullptr ? nullptr : level->if_string();
  if (text == nullptr || text->size() != 2 || (*text)[0] != 'L' || (*text)[1] < '0' ||
      (*text)[1] > '4') {
    return std::nullopt;
  }
  return (*text)[1] - '0';
}

store::SqlValue time_of(const json::Value* value) {
  const std::string* text = value == nullptr ? nullptr : value->if_string();
  if (text == nullptr) {
    return nullptr;
  }
  auto stamp = parlox_proto::time::Timestamp::parse(*text);
  if (!stamp) {
    return nullptr;
  }
  return static_cast<std::int64_t>(stamp->millis());
}

// A JSON integer within the signed 64-bit range; NULL for anything else.
store::SqlValue limit_of(const json::Value* value) {
  const double* number = value == nullptr ? nullptr : value->if_number();
  // 2^63 is the first double beyond the range; every double below it converts exactly.
  if (number == nullptr || !std::isfinite(*number) || std::trunc(*number) != *number ||
      *number < -9'223'372'036'854'775'808.0 || *number >= 9'223'372'036'854'775'808.0) {
    return nullptr;
  }
  return static_cast<std::int64_t>(*number);
}

bool active_of(const json::Value* status) {
  const std::string* text = status == nullptr ? nullptr : status->if_string();
  return text == nullptr || *text == "active";
}

store::SqlValue workspaces_of(const json::Value* value) {
  if (value == nullptr || value->if_array() == nullptr) {
    return nullptr;
  }
  auto text = parlox_proto::jcs::canonicalize(*value);
  return text ? store::SqlValue(std::move(*text)) : store::SqlValue(nullptr);
}

}  // namespace

store::Async<void> cache_grant(store::Lease& connection, std::string agent, std::string peer,
                               std::string direction, const json::Value& grant, std::int64_t now) {
  const auto level = level_of(grant.get("level"));
  if (!level) {
    co_return std::expected<void, Error>();
  }
  const json::Value* model = grant.get("authorization_model");
  const bool v2 =
      model != nullptr && model->if_string() != nullptr && *model->if_string() == "owner_friend_v2";
  store::Params params{std::move(agent),
                       std::move(peer),
                       std::move(direction),
                       *level,
                       active_of(grant.get("status")),
                       time_of(grant.get("not_before")),
                       time_of(grant.get("expires_at")),
                       limit_of(grant.get("max_wakes_per_hour")),
                       limit_of(grant.get("max_tasks_per_day")),
                       limit_of(grant.get("max_tokens_per_day")),
                       limit_of(grant.get("max_minutes_per_day")),
                       workspaces_of(grant.get("workspaces")),
                       now,
                       v2};
  auto written = co_await connection.execute(kInsertGrant, std::move(params));
  if (!written) {
    co_return std::unexpected(written.error());
  }
  co_return std::expected<void, Error>();
}

}  // namespace parlox_client::tasks
