/*
 * Decides what is sent after a review, refusing at the first thing that does not fit. The answer
 * passes through a size check, trimming, removal of a code fence and strict reading of the
 * verdict; the chosen text then goes through `render`, and the note is checked last. Each refusal
 * is an empty optional without a reason, so callers cannot tell a "stop" from a malformed answer.
 */
#include "business/review.hpp"

#include "business/text.hpp"
#include "proto/json.hpp"

namespace vemo_business {

namespace {

namespace json = parlox_proto::json;

constexpr std::size_t kMaxAnswer = 16'384;
constexpr std::string_view kFence = "```";

// The part of a trimmed answer between a fence (with or without "json") and a closing fence.
std::string_view unfenced(std::string_view t) {
  // `min` keeps the two fences from sharing a line feed. "```json\n```" has 11 characters and
  // matches both ends, but 11 - 8 - 4 would wrap below zero; 12 is the shortest text with room for
  // both.
  const auto fenced = [&](std::string_view open, std::size_t min) {
    const std::string closing = std::string("\n") + std::string(kFence);
    return t.size() >= min && t.starts_with(open) && t.ends_with(closing);
  };
  const std::string with_json = std::string(kFence) + "json\n";
  const std::string bare = std::string(kFence) + "\n";
  if (fenced(with_json, 12)) {
    // The 4 is the closing line feed and three backquotes.
    return t.substr(with_json.size(), t.size() - with_json.size() - 4);
  }
  if (fenced(bare, 8)) {
    return t.substr(bare.size(), t.size() - bare.size() - 4);
  }
  return t;
}

}  // namespace

std::optional<Review> read_review(std::string_view json_text) {
  auto value = json::parse(json_text);
  if (!value || value->if_object() == nullptr) {
    return std::nullopt;
  }
  Review review;
  bool has_action = false;
  bool has_text = false;
  for (const json::Member& m : *value->if_object()) {
    const std::string* s = m.value.if_string();
    // A known key with a value of the wrong type matches no branch and ends in the final refusal,
    // just like an unknown key.
    if (m.key == "action" && s != nullptr) {
      if (*s == "keep") {
        review.action = ReviewAction::kKeep;
      } else if (*s == "revise") {
        review.action = ReviewAction::kRevise;
      } else if (*s == "stop") {
        review.action = ReviewAction::kStop;
      } else {
        return std::nullopt;
      }
      has_action = true;
    } else if (m.key == "text" && s != nullptr) {
      // A repeated key would overwrite the earlier value here, so the loop does not itself detect
      // duplicates.
      review.text = *s;
      has_text = true;
    } else if (m.key == "note" && (s != nullptr || m.value.is_null())) {
      if (s != nullptr) {
        review.note = *s;
      }
    } else {
      return std::nullopt;
    }
  }
  if (!has_action || !has_text) {
    return std::nullopt;
  }
  return review;
}

std::optional<ReviewedOutput> reviewed_output(std::string_view draft, std::string_view answer) {
  // Counts bytes of the untrimmed answer, before any parsing work is done on it.
  if (answer.size() > kMaxAnswer) {
    return std::nullopt;
  }
  const auto review = read_review(unfenced(trim(answer)));
  if (!review) {
    return std::nullopt;
  }
  // Starts as an error, so a message exists only once a branch has rendered one.
  std::expected<std::string, std::string> message = std::unexpected(std::string());
  switch (review->action) {
    case ReviewAction::kKeep:
      if (!review->text.empty()) {
        return std::nullopt;
      }
      message = render(draft);
      break;
    case ReviewAction::kRevise:
      // Checks the revision before rendering, so a bad opening clause cannot be dropped to make it
      // pass; `render` then checks what is left.
      if (!validate_text(review->text)) {
        return std::nullopt;
      }
      message = render(review->text);
      break;
    case ReviewAction::kStop:
      return std::nullopt;
  }
  if (!message) {
    return std::nullopt;
  }
  ReviewedOutput out{std::move(*message), std::nullopt};
  if (review->note) {
    const std::string_view note = trim(*review->note);
    if (!note.empty()) {
      if (!validate_note(note)) {
        return std::nullopt;
      }
      out.note = std::string(note);
    }
  }
  return out;
}

}  // namespace vemo_business
