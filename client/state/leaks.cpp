#include "client/state/leaks.hpp"

#include <array>
#include <cstddef>

namespace parlox_client::leaks {
namespace {

bool alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool upper_or_digit(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

using CharClass = bool (*)(unsigned char);

struct TokenKind {
  std::string_view needle;
  CharClass cls;
  std::size_t min_run;
  std::string_view label;
};

// Order matters: a longer vendor prefix that begins with a shorter one comes first so that
// the key is named after its vendor.
constexpr std::array<TokenKind, 8> kTokens{{
    {"sk-ant-", token_char, 20, "Anthropic API key"},
    {"sk-proj-", token_char, 20, "OpenAI API key"},
    {"sk-", alnum, 32, "API key"},
    {"AKIA", upper_or_digit, 16, "AWS access key"},
    {"LTAI", alnum, 12, "Aliyun access key"},
    {"ghp_", alnum, 36, "GitHub token"},
    {"github_pat_", token_char, 22, "GitHub token"},
    {"xoxb-", token_char, 20, "Slack token"},
}};

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemDashes = "-----";
constexpr std::string_view kPrivateKey = "PRIVATE KEY";
constexpr std::size_t kMaxPemLabel = 40;

bool has_private_key(std::string_view text) {
  for (std::size_t at = text.find(kPemBegin); at != std::string_view::npos;
       at = text.find(kPemBegin, at + 1)) {
    const std::size_t label = at + kPemBegin.size();
    // Look only as far as the longest label allows, so that many unclosed begin lines
    // cannot make the scan quadratic.
    const std::string_view window = text.substr(label, kMaxPemLabel + kPemDashes.size());
    const std::size_t dashes = window.find(kPemDashes);
    if (dashes == std::string_view::npos || dashes < 1 || dashes > kMaxPemLabel) {
      continue;
    }
    const std::size_t end = label + dashes;
    if (end >= kPrivateKey.size() &&
        text.substr(end - kPrivateKey.size(), kPrivateKey.size()) == kPrivateKey) {
      return true;
    }
  }
  return false;
}

bool has_token(std::string_view text, const TokenKind& kind) {
  for (std::size_t at = text.find(kind.needle); at != std::string_view::npos;
       at = text.find(kind.needle, at + 1)) {
    if (at > 0 && alnum(static_cast<unsigned char>(text[at - 1]))) {
      continue;
    }
    const std::size_t run_start = at + kind.needle.size();
    if (text.size() - run_start < kind.min_run) {
      continue;
    }
    std::size_t run = 0;
    while (run < kind.min_run && kind.cls(static_cast<unsigned char>(text[run_start + run]))) {
      ++run;
    }
    if (run == kind.min_run) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool token_char(unsigned char c) { return alnum(c) || c == '_' || c == '-'; }

std::optional<std::string_view> find(std::string_view text) {
  if (has_private_key(text)) {
    return "private key";
  }
  for (const TokenKind& kind : kTokens) {
    if (has_token(text, kind)) {
      return kind.label;
    }
  }
  return std::nullopt;
}

}  // namespace parlox_client::leaks
