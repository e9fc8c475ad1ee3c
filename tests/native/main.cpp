// Native tests for what Python cannot reach: the worker pool and the fatal
// report. Prints a closing "N passed, N failed" line. Arguments name the
// tests to run (all but the slow ones when there is none); a name ending in
// '*' stands for every test it begins.
#include "harness.hpp"

namespace {
bool chosen(int argc, char** argv, const std::string& name, bool only_when_named) {
  if (argc <= 1) return !only_when_named;
  for (int i = 1; i < argc; ++i) {
    const std::string want = argv[i];
    if (want == name || (!want.empty() && want.back() == '*' && name.rfind(want.substr(0, want.size() - 1), 0) == 0))
      return true;
  }
  return false;
}
}  // namespace

int main(int argc, char** argv) {
  int passed = 0, failed = 0;
  for (auto& c : cases()) {
    if (!chosen(argc, argv, c.name, c.only_when_named)) continue;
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
