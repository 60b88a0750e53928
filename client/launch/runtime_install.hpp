// What a confined run must see of an installed runtime to start it: the program's real file,
// the package folder it belongs to (an npm install's launcher lives apart from its package
// tree), and the interpreter its `#!` line names with that interpreter's installation prefix
// (a node under nvm lies in the owner's home like the package). Every path is derived from
// files a run might have written, so each is bounded: nothing that holds a home or a hidden
// place is ever offered, and nothing is read or offered inside a folder a run can write.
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

// The nearest folder, from the folder of `real` upwards, that holds a "package.json" or a
// "node_modules" entry; the walk stops before a folder holding one of the tops, and after 16
// folders.
std::optional<std::filesystem::path> package_folder(const std::filesystem::path& real,
                                                    const Bounds& bounds);

// The folders (or, where the folder is a top, the files) a confined run of the program whose real
// path is `real` reads read-only: its folder, its package folder and the interpreter's prefix
// (the folder above a "bin" folder, else the interpreter's folder), with interpreters looked up
// in `path_var`. Nothing inside another entry, sorted. A program or interpreter inside an
// untrusted place gives no more than the program's own folder, and its file is not read.
std::vector<std::filesystem::path> visible(const std::filesystem::path& real,
                                           std::string_view path_var, const Bounds& bounds);

}  // namespace parlox_client::runtime_install
