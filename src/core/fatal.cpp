/*
 * Builds and writes the reports of fatal errors. The constructor records the message, the calling
 * thread's name and kernel id, the source location and, when backtraces are on, a backtrace taken
 * at that moment. report formats these, and write_fatal_report sends it to standard error, adding
 * the hint about the switch only on the process's first report.
 */
#include "core/fatal.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace zorva {

namespace {
std::string current_thread_name() {
  // The main thread's kernel id equals the process id, so it is reported as "main" whatever its
  // pthread name.
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return "main";
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0 && buf[0]) return buf;
  return "<unnamed>";
}

std::string capture_backtrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // backtrace_symbols returns one malloc'd block, freed whole; if it fails, every frame prints as
  // "?".
  std::unique_ptr<char*, decltype(&std::free)> names(backtrace_symbols(frames, n), &std::free);
  std::string out = "stack backtrace:\n";
  for (int i = 0; i < n; ++i) out += fmt::format("  {:>2}: {}\n", i, names ? names.get()[i] : "?");
  return out;
}
}  // namespace

bool backtrace_enabled() {
  static const bool on = [] {
    // Only "1" or "full" turn backtraces on; any other value, "0" included, leaves them off.
    const char* v = std::getenv("ZORVA_BACKTRACE");
    return v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "full") == 0);
  }();
  return on;
}

FatalError::FatalError(std::string message, std::source_location where)
    : message_(std::move(message)),
      thread_(current_thread_name()),
      thread_id_(static_cast<unsigned long long>(syscall(SYS_gettid))),
      file_(where.file_name()),
      line_(where.line()),
      column_(where.column()) {
  if (backtrace_enabled()) backtrace_ = capture_backtrace();
}

std::string FatalError::report(bool first_in_process) const {
  std::string out = fmt::format("zorva: fatal error in thread '{}' (id {}) at {}:{}:{}:\n{}\n", thread_, thread_id_,
                                file_, line_, column_, message_);
  if (first_in_process && !backtrace_enabled())
    out += "note: run with `ZORVA_BACKTRACE=1` environment variable to display a backtrace\n";
  out += backtrace_;
  return out;
}

void fatal(std::string message, std::source_location where) { throw FatalError(std::move(message), where); }

void write_fatal_report(const FatalError& e) {
  static std::atomic<bool> reported{false};
  // exchange lets exactly one caller see false, even when threads report at once.
  bool first = !reported.exchange(true);
  std::string text = e.report(first);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zorva
