// A node on loopback that holds the one Agent connection it accepts online (hello, then
// "auth.ok" for any proof) and writes the frames a test hands it straight from the test's own
// buffer, so that what the test measures of this process is what the Agent's side holds, not
// copies made on the node's side. It counts the "ack"s it reads.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace parlox_testkit {

class FrameNode {
 public:
  FrameNode();
  ~FrameNode();
  FrameNode(const FrameNode&) = delete;
  FrameNode& operator=(const FrameNode&) = delete;

  // "ws://127.0.0.1:<port>/v0/ws".
  std::string url() const;
  // Writes `frame` as one text message once the Agent is online; the buffer is kept until the
  // node goes away.
  void write(std::shared_ptr<const std::string> frame);
  bool online() const;  // "auth.ok" was sent
  int acks() const;     // "ack" frames read

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlox_testkit
