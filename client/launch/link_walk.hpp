// A path followed the way the kernel follows it, one component at a time, each link met read
// and its target walked in its place. The launcher uses it to see where a configured path leads
// and which links it passes on the way, without handing the whole path to the kernel.
#pragma once

#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

namespace parlox_client::link_walk {

struct Walk {
  std::vector<std::filesystem::path> links;  // each link met, named where it lies
  std::filesystem::path reached;             // where the walk ended, plain
  // The first failure: a component that could not be looked at (the walk goes on with it as
  // written), or a link that could not be read or was one more than the kernel follows (the
  // walk ends at that link: `complete` is false and `reached` says nothing).
  std::error_code error;
  bool complete = true;
};

// Walks the absolute `path`. When `stop` says so of a component (what lies at it included),
// the walk ends there, the rest of the path kept as written and nothing of it looked at.
[[nodiscard]] Walk walk(const std::filesystem::path& path,
                        const std::function<bool(const std::filesystem::path&)>& stop = {});

}  // namespace parlox_client::link_walk
