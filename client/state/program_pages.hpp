// Gives back the resident pages of the program's code and read-only data (and its libraries')
// once start-up has run: a daemon runs much code once (configuration, migrations, each Agent's
// start) and little of it again while idle, yet every page start-up touched (and its neighbours,
// which the kernel maps along) stays counted against it until memory runs short.
#pragma once

#include <cstddef>
#include <filesystem>

namespace parlox_client::program_pages {

// Drops this process's mappings of the program's and its libraries' code and constants (the
// read-only mappings that hold nothing but the files' own pages); the pages still in use come
// back from the file cache on their next touch, with the neighbours it holds (up to 64 KiB
// around each). Mappings holding data written since (relocated constants) stay. Best effort:
// returns the bytes dropped. Blocks for a few milliseconds.
std::size_t release();

// The same for this process's mappings of the file at `path` (as /proc/self/maps names it).
std::size_t release_mappings_of(const std::filesystem::path& path);

}  // namespace parlox_client::program_pages
