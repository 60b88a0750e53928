/*
 * Serves uploads and downloads from one map of id to bytes. The handler sorts requests by method
 * and path and hands them to upload() or download(), which hold mu_ from start to finish. Both go
 * through the same steps: check the signature, use up a scripted reply if one is queued, then do
 * the real work. Whatever the outcome, a local lambda files the request in the log that tests read
 * back. The methods called from the test's thread take the same mutex, so a reply queued or bytes
 * put before a request are seen by it.
 */
#include "testkit/fake_node_attachments.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <utility>

namespace parlox_testkit {

using nlohmann::json;

namespace {

constexpr std::string_view kRoute = "/v0/attachments";

}  // namespace

// Writes two digits per byte with the leading zero kept, so the 32-byte digest gives 64 characters
// for input of any length, the empty string included.
std::string FakeAttachments::sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (const unsigned char b : digest) {
    out += fmt::format("{:02x}", b);
  }
  return out;
}

void FakeAttachments::attach(FakeNode& node) { node.set_handler(handler()); }

// The closure holds a plain pointer to this store, so the store must stay alive as long as a copy
// of the handler can still be called.
FakeNode::Handler FakeAttachments::handler() {
  return [this](const FakeNode::Request& r) -> std::optional<FakeNode::Reply> {
    // Without a query, find gives npos and substr takes the whole target.
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (r.method == "POST" && path == kRoute) {
      return upload(r);
    }
    // The length test leaves "/v0/attachments/" with no id unanswered here, so another handler or
    // the node's own routes get it.
    if (r.method == "GET" && path.starts_with(std::string(kRoute) + "/") &&
        path.size() > kRoute.size() + 1) {
      return download(r, path.substr(kRoute.size() + 1));
    }
    return std::nullopt;
  };
}

FakeNode::Reply FakeAttachments::upload(const FakeNode::Request& r) {
  std::lock_guard lock(mu_);
  Upload up;
  const auto type = r.headers.find("content-type");
  up.content_type = type == r.headers.end() ? "" : type->second;
  up.bytes = r.body;
  up.sha256 = sha256_hex(r.body);
  up.signer = r.signer;
  // Moves `up` into the log, so its fields must be filled in before the call and not read after
  // it.
  const auto record = [&](FakeNode::Reply reply) {
    uploads_.push_back(std::move(up));
    cv_.notify_all();
    return reply;
  };
  // Comes before the queue, so a request with a bad signature does not use up a scripted reply.
  if (!r.signature_ok) {
    return record(error_reply(401, "bad_signature", "attachments need a signed request"));
  }
  // A scripted reply skips the id, the store and the queued edits: the log entry keeps an empty
  // att_id and tampers_ waits for an upload that is really stored.
  if (!upload_replies_.empty()) {
    FakeNode::Reply reply = std::move(upload_replies_.front());
    upload_replies_.pop_front();
    return record(std::move(reply));
  }
  if (r.body.empty()) {
    return record(error_reply(400, "invalid_request", "an attachment cannot be empty"));
  }
  // Pads the counter to 26 digits, so the first id is "att_" followed by 25 zeros and a 1. put()
  // draws from the same counter.
  up.att_id = fmt::format("att_{:026d}", next_id_++);
  files_[up.att_id] = r.body;
  json answer = {{"att_id", up.att_id}, {"sha256", up.sha256}, {"size", r.body.size()}};
  // The edit changes the answer alone; the stored bytes and the logged digest stay true. It runs
  // with mu_ held, so it must not call back into this store.
  if (!tampers_.empty()) {
    tampers_.front()(answer);
    tampers_.pop_front();
  }
  return record(FakeNode::Reply{200, answer.dump(), {}});
}

FakeNode::Reply FakeAttachments::download(const FakeNode::Request& r, const std::string& att_id) {
  std::lock_guard lock(mu_);
  Download down{att_id, r.signer, false};
  const auto record = [&](FakeNode::Reply reply) {
    downloads_.push_back(std::move(down));
    return reply;
  };
  if (!r.signature_ok) {
    return record(error_reply(401, "bad_signature", "attachments need a signed request"));
  }
  if (!download_replies_.empty()) {
    FakeNode::Reply reply = std::move(download_replies_.front());
    download_replies_.pop_front();
    return record(std::move(reply));
  }
  const auto file = files_.find(att_id);
  if (file == files_.end()) {
    return record(error_reply(404, "not_found", "no attachment with that id"));
  }
  // Set before record() moves `down` away. A scripted reply leaves it false even when its status
  // is 200.
  down.served = true;
  return record(FakeNode::Reply{200, file->second, {{"content-type", "application/octet-stream"}}});
}

std::string FakeAttachments::put(std::string bytes) {
  std::lock_guard lock(mu_);
  std::string id = fmt::format("att_{:026d}", next_id_++);
  files_[id] = std::move(bytes);
  return id;
}

void FakeAttachments::put(const std::string& att_id, std::string bytes) {
  std::lock_guard lock(mu_);
  files_[att_id] = std::move(bytes);
}

std::optional<std::string> FakeAttachments::stored(const std::string& att_id) const {
  std::lock_guard lock(mu_);
  const auto file = files_.find(att_id);
  if (file == files_.end()) {
    return std::nullopt;
  }
  return file->second;
}

void FakeAttachments::queue_upload_reply(FakeNode::Reply reply) {
  std::lock_guard lock(mu_);
  upload_replies_.push_back(std::move(reply));
}

void FakeAttachments::queue_download_reply(FakeNode::Reply reply) {
  std::lock_guard lock(mu_);
  download_replies_.push_back(std::move(reply));
}

void FakeAttachments::tamper_next_upload(std::function<void(json&)> edit) {
  std::lock_guard lock(mu_);
  tampers_.push_back(std::move(edit));
}

std::vector<FakeAttachments::Upload> FakeAttachments::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}

std::vector<FakeAttachments::Download> FakeAttachments::downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

// Counts uploads since the store was made, refused ones too. On a timeout it returns what has
// arrived, so the caller must check the size.
std::vector<FakeAttachments::Upload> FakeAttachments::wait_for_uploads(
    std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return uploads_.size() >= n; });
  return uploads_;
}

// The order decides who wins when two handlers know the same path, as later ones are not asked
// after an answer. Empty handlers are skipped because calling an empty std::function throws.
FakeNode::Handler first_answer(std::vector<FakeNode::Handler> handlers) {
  return [handlers =
              std::move(handlers)](const FakeNode::Request& r) -> std::optional<FakeNode::Reply> {
    for (const FakeNode::Handler& h : handlers) {
      if (h) {
        if (auto reply = h(r)) {
          return reply;
        }
      }
    }
    return std::nullopt;
  };
}

}  // namespace parlox_testkit
