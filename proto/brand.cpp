/*
 * Decides which brand the process runs under and rewrites text to match. current() gathers the
 * environment value and the executable's path once and leaves the choice to select(), which
 * depends on its arguments alone. rebrand() takes its brand from the caller and does not consult
 * current().
 */
#include "proto/brand.hpp"

#include <cstdlib>
#include <system_error>

namespace parlox_proto::brand {

std::string Brand::daemon() const {
  std::string name(cli);
  name += 'd';
  return name;
}

std::optional<std::string_view> Brand::short_tool(std::string_view tool_name) const {
  if (!tool_name.starts_with(tool_prefix)) {
    return std::nullopt;
  }
  // The result is a view into `tool_name`, and is empty rather than absent when the name is just
  // the prefix.
  return tool_name.substr(tool_prefix.size());
}

const Brand& select(std::optional<std::string_view> env_value,
                    const std::optional<std::filesystem::path>& executable) {
  // The match is exact, so "Vemo" or an empty value falls through to the executable's name.
  if (env_value == "vemo") {
    return kVemo;
  }
  if (env_value == "parlox") {
    return kParlox;
  }
  if (!executable) {
    return kParlox;
  }
  std::string stem = executable->stem().string();
  // Only the ASCII stem "vemo" matters; no other character lower-cases into ASCII letters.
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return stem == "vemo" ? kVemo : kParlox;
}

namespace {

const Brand& choose_for_process() {
  std::optional<std::string_view> env_value;
  if (const char* v = std::getenv("PARLOX_BRAND")) {
    env_value = v;
  }
  std::optional<std::filesystem::path> executable;
  std::error_code ec;
  // With an error code this does not throw; a failed read leaves `executable` unset, and select()
  // falls back to kParlox.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    executable = std::move(exe);
  }
  return select(env_value, executable);
}

}  // namespace

const Brand& current() {
  // Initialized on the first call, so later changes to the environment have no effect.
  static const Brand& chosen = choose_for_process();
  return chosen;
}

std::string rebrand(std::string_view text, const Brand& brand) {
  if (brand == kParlox) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::string_view rest = text.substr(i);
    // "parlox_" must be tested before plain "parlox", which would match too and put the cli name
    // where the tool prefix belongs.
    if (rest.starts_with("Parlox")) {
      out += brand.display_name;
      i += 6;
    } else if (rest.starts_with("parlox_")) {
      out += brand.tool_prefix;
      i += 7;
    } else if (rest.starts_with("parloxd")) {
      out += brand.cli;
      out += 'd';
      i += 7;
    } else if (rest.starts_with("parlox")) {
      // A following '-' or '.' keeps the word, so "parlox.x" stays unchanged; the size test guards
      // rest[6] at the end of the text.
      bool keep = rest.size() > 6 && (rest[6] == '-' || rest[6] == '.');
      out += keep ? std::string_view("parlox") : brand.cli;
      i += 6;
    } else {
      out += text[i];
      ++i;
    }
  }
  return out;
}

}  // namespace parlox_proto::brand
