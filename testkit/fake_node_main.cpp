// The `fake-node` program: the embedded node (the fake node's HTTP side and its WebSocket side
// relaying between its Agents) on loopback ports, for trying the daemons out by hand. Prints
// its API base URL and its WebSocket URL on the first two lines of standard output and serves
// until standard input closes.
// Usage: fake-node [--domain DOMAIN] [--agent ADDRESS=BASE64URL_PUBKEY]...
//                  [--grant GRANTER,GRANTEE,LEVEL]...
#include <sodium.h>

#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "testkit/embedded_node.hpp"

namespace {

constexpr const char* kUsage =
    "usage: fake-node [--domain DOMAIN] [--agent ADDRESS=BASE64URL_PUBKEY]... "
    "[--grant GRANTER,GRANTEE,LEVEL]...\n";

}  // namespace

int main(int argc, char** argv) {
  std::string domain = "node.test";
  std::vector<std::pair<std::string, std::string>> agents;
  std::vector<std::tuple<std::string, std::string, std::string>> grants;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::cerr << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--domain") {
      domain = value;
    } else if (arg == "--agent" && value.find('=') != std::string::npos) {
      const auto eq = value.find('=');
      agents.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (arg == "--grant" && value.find(',') != value.rfind(',')) {
      const auto first = value.find(',');
      const auto second = value.rfind(',');
      grants.emplace_back(value.substr(0, first), value.substr(first + 1, second - first - 1),
                          value.substr(second + 1));
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  parlox_testkit::EmbeddedNode node(domain);
  for (const auto& [address, key_text] : agents) {
    std::array<unsigned char, 32> key{};
    std::size_t n = 0;
    if (sodium_base642bin(key.data(), key.size(), key_text.data(), key_text.size(), nullptr, &n,
                          nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        n != key.size()) {
      std::cerr << "fake-node: bad public key for " << address << "\n";
      return 2;
    }
    node.add_agent(address, key);
  }
  for (const auto& [granter, grantee, level] : grants) {
    node.grant(granter, grantee, level);
  }
  std::cout << node.api() << "\n" << node.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
