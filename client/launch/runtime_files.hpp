// Whether a runtime's own files are ones a run could have written. The daemon and the command
// line run a runtime's program outside every sandbox (its check commands, the export of its saved
// keys, the registration of this program's tool server), so a runtime whose program, package or
// interpreter lies in a workspace, in the program home (the runs' scratch and private homes) or is
// found through a folder there is never run that way: a task could have changed it. The files are
// the ones the sandbox is shown (runtime_install.hpp), found the way the kernel finds them, every
// link on the way counted where it lies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/state/config.hpp"

namespace parlox_client::runtime_files {

// A file of the runtime that lies where a run can write.
struct Exposed {
  enum class Kind : std::uint8_t {
    kFile,      // the program, its interpreter or a link on the way to either lies in `folder`
    kPackage,   // the program's package folder lies in or holds `folder`
    kSearched,  // a folder of PATH searched for the program or its interpreter lies in `folder`
  };
  Kind kind = Kind::kFile;
  std::filesystem::path path;    // the file, link, package folder or PATH folder
  std::filesystem::path folder;  // the folder a run can write
  friend bool operator==(const Exposed&, const Exposed&) = default;
};

// Where the runtime's files are looked for and what they must stay out of.
struct Places {
  // The folders a run can write, each resolved as far as it exists.
  std::vector<std::filesystem::path> writable;
  // The owners' homes: the search for a package folder stops below them.
  std::vector<std::filesystem::path> homes;
  // The PATH a name is looked up in (posix_spawnp and `env` look up the caller's PATH).
  std::string path_var;
};

// The places of the program home `home` for this process: the home itself (the runs' scratch and
// private runtime homes lie in it) and every workspace config.toml names now (the workspaces of
// `fallback` when there is no config.toml or it cannot be read), each resolved as far as it
// exists; HOME and the home as the homes; PATH of this process. Blocking: reads config.toml.
[[nodiscard]] Places places(const std::filesystem::path& home, const config::Settings& fallback);

// The first file of the runtime started as `program` (a name looked up in `places.path_var`, or a
// path, relative ones against the working folder) that lies where a run can write, in this order:
// a PATH folder searched up to the one that holds the program, each link on the way to the
// program and its real file, its package folder (lying in or holding a writable folder), then
// the same for the interpreter its `#!` line names. Nothing when none does or the program is not
// found (it cannot run either). Nothing of a file in a writable folder is read. Blocking.
[[nodiscard]] std::optional<Exposed> exposed(std::string_view program, const Places& places);

// What the owner does about `exposed`, naming the folder, for the runtime `runtime`.
[[nodiscard]] std::string fix(const Exposed& exposed, std::string_view runtime);

// A runtime of this machine whose files a folder would expose.
struct Held {
  std::string runtime;
  Exposed exposed;
  friend bool operator==(const Held&, const Held&) = default;
};

// The first runtime of the catalogue whose program (as config.toml of the program home `home`
// names it, else the template's, and each install location of the template that exists) would
// have a file in `dir` or be found through a PATH folder in it, or whose package folder lies in
// or holds `dir`: a folder that must not become a workspace. Nothing when there is none.
// Blocking.
[[nodiscard]] std::optional<Held> held_by(const std::filesystem::path& dir,
                                          const std::filesystem::path& home);

}  // namespace parlox_client::runtime_files
