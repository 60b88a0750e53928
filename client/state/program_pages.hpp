// Gives back the resident pages of the program's code and read-only data (and its libraries')
// once start-up has run: a daemon runs much code once (configuration, migrations, each Agent's
// start) and little of it again while idle, yet every page start-up touched (and its neighbours,
// which the kernel maps along) stays counted against it until memory runs short.
#pragma once

#include <cstddef>
#include <filesystem>

namespace parlox_client::program_pages {

// Advises the kernel to page out the read-only mappings of the program and its libraries (code,
// constants); pages that other processes map as well stay, and the pages still in use come
// back on their next touch, with the neighbours the file cache still holds (up to 64 KiB
// around each). Best effort: returns the bytes advised, 0 where the system cannot say or do
// it. Blocks for a few milliseconds.
std::size_t release();

// The same for this process's read-only mappings of the file at `path` (as /proc/self/maps
// names it). Pages that other processes map too stay where they are.
std::size_t release_mappings_of(const std::filesystem::path& path);

}  // namespace parlox_client::program_pages
