/*
 * Writes one shell script under two program names; when started, the script takes its own name,
 * logs its arguments and replays the files it finds below answers/. The C++ side and the script
 * share nothing but that directory: answer() and fail_times() write files there, the script looks
 * them up on each call, and calls() parses the log it appends to.
 */
#include "testkit/fake_service_manager.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include "testkit/call_log.hpp"

namespace parlox_testkit {
namespace {

// Words are logged one per line, each call closed by a line holding only "\x1e".
constexpr const char* kScript = R"sh(#!/bin/sh
here=$(dirname "$0")
name=$(basename "$0")
entry="$name
"
for a in "$@"; do entry="$entry$a
"; done
printf '%s\036\n' "$entry" >> "$here/calls.log"
word=""
for a in "$@"; do case "$a" in --*) ;; *) word=$a; break ;; esac; done
base="$here/answers/$name.$word"
if [ -f "$base.fails" ]; then
  left=$(cat "$base.fails")
  if [ "$left" -gt 0 ]; then
    echo $((left - 1)) > "$base.fails"
    cat "$base.fails_err" >&2
    exit 1
  fi
fi
[ -f "$base.out" ] && cat "$base.out"
[ -f "$base.err" ] && cat "$base.err" >&2
[ -f "$base.status" ] && exit "$(cat "$base.status")"
exit 0
)sh";

}  // namespace

FakeServiceManager::FakeServiceManager() {
  for (const char* program : {"systemctl", "launchctl"}) {
    const auto path = dir_.write(program, kScript);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::filesystem::create_directories(dir_.path() / "answers");
}

std::string FakeServiceManager::path_with_system() const {
  // The fakes' directory comes first so they hide the real programs; the others stay because the
  // script itself runs dirname, basename and cat.
  return dir_.path().string() + ":/usr/local/bin:/usr/bin:/bin";
}

void FakeServiceManager::answer(const std::string& program, const std::string& word, int status,
                                const std::string& out, const std::string& err) const {
  // This must match the name the script builds from its own name and its first argument not
  // starting with "--", such as answers/systemctl.status.
  const std::string base = "answers/" + program + "." + word;
  dir_.write(base + ".status", std::to_string(status) + "\n");
  dir_.write(base + ".out", out);
  dir_.write(base + ".err", err);
}

void FakeServiceManager::fail_times(const std::string& program, const std::string& word, int times,
                                    const std::string& err) const {
  const std::string base = "answers/" + program + "." + word;
  // With 2 here the script fails twice, counting the file down to 1 and then 0; the third call
  // falls through to the answer files.
  dir_.write(base + ".fails", std::to_string(times) + "\n");
  dir_.write(base + ".fails_err", err);
}

std::vector<std::vector<std::string>> FakeServiceManager::calls() const {
  return read_call_log(dir_.path() / "calls.log");
}

}  // namespace parlox_testkit
