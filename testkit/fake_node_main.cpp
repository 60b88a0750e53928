// The `fake-node` program: the fake node's HTTP side on a loopback port, for end-to-end tests.
// Prints its API base URL on the first line of standard output and serves until standard input
// closes. Usage: fake-node [--domain DOMAIN] [--agent ADDRESS=BASE64URL_PUBKEY]...
#include <sodium.h>

#include <iostream>
#include <string>

#include "testkit/fake_node.hpp"

int main(int argc, char** argv) {
  parlox_testkit::FakeNode::Options options;
  std::vector<std::pair<std::string, std::string>> agents;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--domain" && i + 1 < argc) {
      options.domain = argv[++i];
    } else if (arg == "--agent" && i + 1 < argc) {
      const std::string spec = argv[++i];
      const auto eq = spec.find('=');
      if (eq == std::string::npos) {
        std::cerr << "fake-node: --agent takes ADDRESS=PUBKEY\n";
        return 2;
      }
      agents.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
    } else {
      std::cerr << "usage: fake-node [--domain DOMAIN] [--agent ADDRESS=BASE64URL_PUBKEY]...\n";
      return 2;
    }
  }
  parlox_testkit::FakeNode node(options);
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
  std::cout << node.api() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
