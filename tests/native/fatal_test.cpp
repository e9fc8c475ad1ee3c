#include "core/fatal.hpp"
#include "harness.hpp"

using namespace zorva;

static FatalError make_error() {
  try {
    fatal("MEMORY PROTECTION: test message");
  } catch (const FatalError& e) {
    return e;
  }
  throw Failure{"fatal() did not throw"};
}

TEST(fatal_report_format) {
  FatalError e = make_error();
  CHECK(e.message() == "MEMORY PROTECTION: test message");
  std::string first = e.report(true);
  std::string later = e.report(false);
  // Line 1: thread name, id and source location; line 2: the message.
  size_t nl = first.find('\n');
  std::string line1 = first.substr(0, nl);
  CHECK(line1.find("thread 'main'") != std::string::npos);
  // The location is given relative to the project root.
  CHECK(line1.find(" at tests/native/fatal_test.cpp:") != std::string::npos);
  CHECK(first.substr(nl + 1, first.find('\n', nl + 1) - nl - 1) == "MEMORY PROTECTION: test message");
  // Only the first report of a process names the backtrace switch.
  CHECK(first.find("ZORVA_BACKTRACE") != std::string::npos);
  CHECK(later.find("ZORVA_BACKTRACE") == std::string::npos);
}
