// Fatal errors: violated limits and invariants. An engine throws one; the
// call frame catches it, writes the report to standard error and raises the
// fatal-error exception in Python. The interpreter keeps running.
#pragma once
#include <exception>
#include <source_location>
#include <string>

namespace zorva {

class FatalError final : public std::exception {
 public:
  FatalError(std::string message, std::source_location where);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  // The two-or-more-line report written to standard error.
  std::string report(bool first_in_process) const;

 private:
  std::string message_;
  std::string thread_;
  unsigned long long thread_id_;
  std::string file_;
  unsigned line_, column_;
  std::string backtrace_;
};

[[noreturn, gnu::cold]] void fatal(std::string message, std::source_location where = std::source_location::current());

namespace detail {
// Reports give source locations relative to the project root: the build maps
// the source folder's prefix away (-fmacro-prefix-map). A call site's
// location does not show in the preprocessed text, which a compiler cache
// may take for the whole input (ccache does, after a miss on the command
// line); the unit's mapped name below does, so that an object compiled
// without the mapping is never reused for a build with it.
[[maybe_unused]] constexpr const char* kUnitFile = __BASE_FILE__;
}  // namespace detail

// Writes the report of `e` to standard error; the first report of the process
// also names the backtrace switch.
void write_fatal_report(const FatalError& e);

// ZORVA_BACKTRACE=1 (read once).
bool backtrace_enabled();

// Inside a catch (...): whether the exception is the forced unwind that ends
// a thread (pthread_exit; the interpreter ends so a thread that comes back
// for its lock during shutdown). The call frames and the pool's jobs rethrow
// it. It is the one foreign exception met here, and a foreign exception has
// no exception_ptr. (A handler for abi::__forced_unwind& would bind its
// reference to no object, which the undefined-behaviour sanitizer reports.)
inline bool is_forced_unwind() noexcept { return !std::current_exception(); }

}  // namespace zorva
