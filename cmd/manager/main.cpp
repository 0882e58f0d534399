// The window program `manager`.
#include <string>
#include <vector>

#include "manager.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  // The list starts at argv[1], so the program name never reaches parseArgs.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  mw::manager::Main(std::move(args));
}
