// One archived message as an agent tool shows it: a JSON object with the parties, the sender's
// kind, the thread, the task, the time and the message quoted as a tagged element whose text
// cannot open or close that element. `describe` gives the words for what a body carries (its
// labels and parts), shared with the task engine's history and the thread view.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/state/mailbox.hpp"
#include "proto/json.hpp"
#include "proto/message.hpp"

namespace parlox_client::tools {

struct Described {
  // (label name, text) in the order of the message type's table.
  std::vector<std::pair<std::string_view, std::string>> labels;
  // (is data, text), one per part of the body.
  std::vector<std::pair<bool, std::string>> parts;
};

// The labels and parts of `body`:
//   text, task.input: none | parts; task: title, required_level | parts;
//   task.update: state, reason?, note? | parts; task.result: state, reason? | parts;
//   task.cancel: reason? | none; probe: required_level | none;
//   probe.result: ready ("true"/"false"), missing (joined with ", ") | none.
// A text part gives its text, a data part its canonical JSON (empty when that fails), a file
// part "[附件 {name}（{mime}，{size} 字节），编号 {att_id}]".
Described describe(const parlox_proto::message::Body& body);

// The entry as {"at", "content", "direction", "from", "id", "kind", "task_id", "thread", "to",
// "type", "verified": true}. Received: "from"/"to" from the envelope when they are strings
// (else the peer / `own_address`), "kind" the sender's kind (else "agent"); sent: from
// `own_address` to the peer, kind "self". "content" quotes the envelope, or is "" when the
// record holds no envelope that parses. Never fails.
parlox_proto::json::Value present(std::string_view own_address, const mailbox::Entry& entry);

}  // namespace parlox_client::tools
