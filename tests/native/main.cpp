// Native tests for what Python cannot reach: the worker pool and the fatal
// report. Prints a closing "N passed, N failed" line.
#include "harness.hpp"

int main(int argc, char** argv) {
  int passed = 0, failed = 0;
  for (auto& c : cases()) {
    if (argc > 1 && std::string(argv[1]) != c.name) continue;
    try {
      c.body();
      ++passed;
    } catch (const Failure& f) {
      ++failed;
      std::printf("FAILED %s: %s\n", c.name, f.what.c_str());
    } catch (const std::exception& e) {
      ++failed;
      std::printf("FAILED %s: exception %s\n", c.name, e.what());
    }
  }
  if (argc > 1 && passed + failed == 0) {
    std::printf("no test named %s\n", argv[1]);
    return 2;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
