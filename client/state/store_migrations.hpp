// The schema of state.db as an ordered list of embedded migrations, and the runner that
// brings a database up to the last one. Each applied migration is recorded in the runner's
// bookkeeping table with the SHA-384 digest of its SQL text, so a database changed by another
// build (unknown versions, edited SQL, a migration that failed half way) is refused.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "client/state/error.hpp"
#include "client/state/sqlite_connection.hpp"

namespace parlox_client::store {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

// Every migration of this build, in ascending version order (versions 1 to 23).
std::span<const Migration> migrations();

// The bookkeeping table's name.
inline constexpr std::string_view kMigrationTable = "schema_migrations";

// SHA-384 of `text` (48 bytes).
[[nodiscard]] Blob sha384(std::string_view text);

// Applies every migration of `list` that the database does not record yet, each in a
// transaction of its own, after checking what is recorded: a failed migration, a version not
// in `list` or a checksum that differs from the embedded SQL is a Migration error before any
// further SQL runs. A migration whose SQL fails is rolled back and is a Migration error; the
// ones before it stay applied. One that another process applied after that check (two commands
// opening a new home at once) is checked as a recorded one, not applied again.
[[nodiscard]] std::expected<void, Error> run_migrations(Connection& c,
                                                        std::span<const Migration> list);

}  // namespace parlox_client::store
