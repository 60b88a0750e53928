// The daemon's uploader of CAD result files: each file is stored at the node as the Agent's
// signed attachment, and only a reply naming a copy of exactly those bytes gives a file part.
#include <gtest/gtest.h>

#include "client/market/market.hpp"
#include "proto/keys.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/async_run.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_attachments.hpp"

namespace parlox_client::market {
namespace {

using nlohmann::json;

constexpr const char* kAgent = "cad.owner@node.test";

// Uploads one file twice. The first reply is honest and must yield a complete file part; the
// second is altered and must yield an error instead of a part.
TEST(NodeUpload, StoresTheFileAndChecksTheNodesReply) {
  const auto key = parlox_proto::keys::SigningKey::generate().value();
  parlox_testkit::FakeNode node;
  parlox_testkit::FakeAttachments files;
  // Adds the attachment service to the fake node, so it has to come before the first upload.
  files.attach(node);
  node.add_agent(kAgent, key.public_key().bytes());
  // node_upload returns a callable bound to this node and identity; it takes name, MIME type and
  // bytes, and serves both uploads.
  const auto upload =
      node_upload(node::Node::create(config::NodeEndpoint{node.domain(), node.api(), ""}).value(),
                  parlox_testkit::identity_of(kAgent, key));

  const std::string bytes = "solid\nendsolid\n";
  auto part = parlox_testkit::run_async([&] { return upload("part.stl", "model/stl", bytes); }, 2);
  ASSERT_TRUE(part.has_value()) << part.error();
  const auto uploads = files.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].bytes, bytes);
  EXPECT_EQ(uploads[0].content_type, "model/stl");
  EXPECT_EQ(uploads[0].signer, kAgent);
  // The id is the one the node gave; digest and size must be those of the bytes sent.
  EXPECT_EQ(*part, (json{{"att_id", uploads[0].att_id},
                         {"kind", "file"},
                         {"mime", "model/stl"},
                         {"name", "part.stl"},
                         {"sha256", parlox_testkit::FakeAttachments::sha256_hex(bytes)},
                         {"size", bytes.size()}}));

  // Alters the next reply only. The file has 15 bytes, so a reply that claims 1 does not describe
  // what was sent and the upload has to fail.
  files.tamper_next_upload([](json& reply) { reply["size"] = 1; });
  auto tampered =
      parlox_testkit::run_async([&] { return upload("part.stl", "model/stl", bytes); }, 2);
  ASSERT_FALSE(tampered.has_value());
  EXPECT_EQ(tampered.error().display(),
            "network: the node did not store the attachment as it was sent");
}

}  // namespace
}  // namespace parlox_client::market
