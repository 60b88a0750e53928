// What a confined run must see of an installed runtime to start it: the package folder of the
// program (the npm package whose `bin` names it, inside a "node_modules" folder) or else the
// program's file alone, and the file of the interpreter its `#!` line names. A folder beside the
// program (a home, a folder of projects, a prefix such as ~/.local) is never offered: it holds
// the owner's other files. Every path is derived from files a run might have written, so
// nothing is read or offered inside a folder a run can write.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlox_client::runtime_install {

// Where the walk stops and what is refused.
struct Bounds {
  // Places never offered, nor any folder holding one (the homes, the hidden roots); "/" holds
  // them all.
  std::vector<std::filesystem::path> tops;
  // Places nothing is read from or offered inside: the folders the run can write and the private
  // places (the program home, the key store).
  std::vector<std::filesystem::path> untrusted;
};

// The interpreter named by the `#!` line of a file: the path as written, and for
// "/usr/bin/env [-S] [NAME=VALUE...] name" the name `env` looks up.
struct Shebang {
  std::filesystem::path interpreter;
  std::optional<std::string> via_env;
  friend bool operator==(const Shebang&, const Shebang&) = default;
};

// The `#!` line among the first 256 bytes of the regular file `file` (opened without following a
// final link and without blocking on a FIFO); nothing when there is none or the file cannot be
// read, or the interpreter is not an absolute path.
std::optional<Shebang> read_shebang(const std::filesystem::path& file);

// The first executable regular file `name` in the absolute folders of `path_var` (colon
// separated); nothing for a name holding "/".
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path_var);

// The folder of the npm package that installs the program whose real path is `real`: from the
// folder of `real` upwards (at most 16 folders, stopping before a folder holding one of the
// tops), the first folder directly inside a "node_modules" folder, or inside a scope folder
// ("@name") there, whose "package.json" (a regular file of at most 1 MiB, not a link) has a
// `bin` entry that leads to `real`. Nothing when there is none. A folder of the kind is never a
// home nor a folder directly inside one.
std::optional<std::filesystem::path> package_folder(const std::filesystem::path& real,
                                                    const Bounds& bounds);

// The paths a confined run of the program whose real path is `real` reads read-only: its package
// folder, or without one the program's file alone (the owner names more in the runtime's
// `read_dirs`); and the real file of the interpreter its `#!` line names, looked up in
// `path_var`. Nothing inside another entry, sorted. A program inside an untrusted place gives its
// file alone, and its file is not read; an interpreter inside one is not offered.
std::vector<std::filesystem::path> visible(const std::filesystem::path& real,
                                           std::string_view path_var, const Bounds& bounds);

}  // namespace parlox_client::runtime_install
