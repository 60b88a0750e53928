// A stand-in for our program in tests: it answers only the forwarder's hidden subcommand.
#include <string>
#include <vector>

#include "sandbox/bwrap.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argv[1] != parlox_sandbox::bwrap::kForwardCommand) {
    return 2;
  }
  return parlox_sandbox::bwrap::forward_main(std::vector<std::string>(argv + 2, argv + argc));
}
