// Process entry of the parlox program.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("parlox: agent-to-agent messaging and task network client");
  return 0;
}
