// Process entry of the parlox program.
#include "cli/entry.hpp"

int main(int argc, char** argv) { return parlox::main(argc, argv); }
