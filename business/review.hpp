// The fact reviewer's verdict on a draft and what is sent after it: the reviewer answers with
// strict JSON {"action": "keep" | "revise" | "stop", "text": ..., "note": ...}, possibly inside
// a code fence, and `reviewed_output` turns a valid verdict into the message and memo to keep.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vemo_business {

enum class ReviewAction { kKeep, kRevise, kStop };

struct Review {
  ReviewAction action = ReviewAction::kStop;
  std::string text;
  std::optional<std::string> note;  // absent for a missing or null "note"
};

// Reads a verdict: an object with exactly "action" (one of the three words), "text" (text) and
// optionally "note" (text or null). Anything else reads as nothing.
std::optional<Review> read_review(std::string_view json_text);

struct ReviewedOutput {
  std::string text;
  std::optional<std::string> note;  // trimmed, never empty
};

// The message and note to keep after the review of `draft`, or nothing when the answer is
// refused: over 16,384 bytes, not a verdict, "stop", "keep" with a text, a revision or message
// that may not be sent, or a note that may not be kept (which loses the message too).
std::optional<ReviewedOutput> reviewed_output(std::string_view draft, std::string_view answer);

}  // namespace vemo_business
