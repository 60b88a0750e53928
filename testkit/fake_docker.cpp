#include "testkit/fake_docker.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testkit/call_log.hpp"

namespace parlox_testkit {
namespace {

// Arguments are logged one per line, each call closed by a line holding only "\x1e".
constexpr const char* kScript = R"(#!/bin/sh
here=$(dirname "$0")
# One append per call, so calls running at the same time do not interleave their lines.
entry=""
for a in "$@"; do entry="$entry$a
"; done
printf '%s\036\n' "$entry" >> "$here/calls.log"
case "$1" in
image)
  [ -f "$here/image_hang" ] && sleep 30
  [ -f "$here/image_id" ] || exit 1
  cat "$here/image_id"; exit 0 ;;
rm) exit 0 ;;
create)
  if [ -f "$here/create_fail" ]; then cat "$here/create_fail" >&2; exit 1; fi
  exit 0 ;;
start)
  # An attached browser container: an MCP echo that logs each request line and answers it with
  # the scripted response, or with the request itself when none is set.
  if [ -f "$here/start_fail" ]; then cat "$here/start_fail" >&2; exit 1; fi
  while IFS= read -r line; do
    printf '%s\n' "$line" >> "$here/requests.log"
    if [ -f "$here/response" ]; then cat "$here/response"; else printf '%s\n' "$line"; fi
  done
  exit 0 ;;
run)
  mode=$(cat "$here/run_mode" 2>/dev/null)
  work=""
  for a in "$@"; do
    case "$a" in type=bind,source=*) work=${a#type=bind,source=}; work=${work%,target=/work} ;; esac
  done
  case "$mode" in
  fail) echo "no solid" >&2; exit 1 ;;
  hang) sleep 30; exit 0 ;;
  esac
  printf 'STEP' > "$work/model.step"
  printf 'solid x' > "$work/model.stl"
  [ "$mode" = no_preview ] || printf '<svg/>' > "$work/preview.svg"
  if [ "$mode" = empty_json ]; then : > "$work/model.json"; else printf '{"volume_mm3":120}' > "$work/model.json"; fi
  exit 0 ;;
esac
exit 2
)";

}  // namespace

FakeDocker::FakeDocker() {
  const auto path = dir_.write("docker", kScript);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

void FakeDocker::set_image(const std::string& id) const { dir_.write("image_id", id + "\n"); }

void FakeDocker::set_image_hang() const { dir_.write("image_hang", ""); }

void FakeDocker::set_create_failure(const std::string& err) const {
  dir_.write("create_fail", err);
}

void FakeDocker::set_start_failure(const std::string& err) const { dir_.write("start_fail", err); }

void FakeDocker::set_response(const std::string& line) const { dir_.write("response", line); }

std::vector<std::string> FakeDocker::requests() const {
  std::vector<std::string> out;
  std::ifstream in(dir_.path() / "requests.log");
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

void FakeDocker::set_run(Run run) const {
  // The script's words for the modes, in the enumeration's order.
  constexpr const char* kModes[] = {"results", "no_preview", "empty_json", "fail", "hang"};
  dir_.write("run_mode", kModes[static_cast<int>(run)]);
}

std::vector<std::vector<std::string>> FakeDocker::calls() const {
  return read_call_log(dir_.path() / "calls.log");
}

std::vector<std::vector<std::string>> FakeDocker::calls(const std::string& first) const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : calls()) {
    if (!c.empty() && c.front() == first) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace parlox_testkit
