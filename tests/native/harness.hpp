// A tiny test harness for the native tests.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "hwy/targets.h"

struct Case {
  const char* name;
  std::function<void()> body;
};
inline std::vector<Case>& cases() {
  static std::vector<Case> c;
  return c;
}
struct Register {
  Register(const char* n, std::function<void()> f) { cases().push_back({n, std::move(f)}); }
};

struct Failure {
  std::string what;
};
#define CHECK(cond)                                                                                  \
  do {                                                                                               \
    if (!(cond)) throw Failure{std::string(__FILE__) + ":" + std::to_string(__LINE__) + ": " #cond}; \
  } while (0)
#define TEST(name)                         \
  static void name();                      \
  static Register reg_##name(#name, name); \
  static void name()

// Runs `body` once per instruction-set target the CPU has, each time with
// only that target (and the ones below it) on offer, so that Highway's
// dispatcher must pick it. body() or body(target).
template <class Body>
void for_each_target(Body body) {
  const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
  CHECK(!targets.empty());
  for (int64_t t : targets) {
    hwy::SetSupportedTargetsForTest(t);
    hwy::GetChosenTarget().Update(hwy::SupportedTargets());
    try {
      if constexpr (std::is_invocable_v<Body, int64_t>)
        body(t);
      else
        body();
    } catch (...) {
      hwy::SetSupportedTargetsForTest(0);
      hwy::GetChosenTarget().Update(hwy::SupportedTargets());
      std::fprintf(stderr, "under target %s\n", hwy::TargetName(t));
      throw;
    }
  }
  hwy::SetSupportedTargetsForTest(0);
  hwy::GetChosenTarget().Update(hwy::SupportedTargets());
}
