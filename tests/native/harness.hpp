// A tiny test harness for the native tests.
#pragma once
#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct Case {
  const char* name;
  std::function<void()> body;
  bool only_when_named;  // too slow for every run: runs when its name is given
};
inline std::vector<Case>& cases() {
  static std::vector<Case> c;
  return c;
}
struct Register {
  Register(const char* n, std::function<void()> f, bool only_when_named = false) {
    cases().push_back({n, std::move(f), only_when_named});
  }
};

// The bit pattern of a double and the double of a bit pattern.
inline uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }
inline double from_bits(uint64_t b) { return std::bit_cast<double>(b); }
// Whether two doubles are the same bit for bit (a NaN only matches its own
// payload and sign; the two zeros differ).
inline bool same_bits(double a, double b) { return bits(a) == bits(b); }

struct Failure {
  std::string what;
};
#define CHECK(cond)                                                                                  \
  do {                                                                                               \
    if (!(cond)) throw Failure{std::string(__FILE__) + ":" + std::to_string(__LINE__) + ": " #cond}; \
  } while (0)
// The value of a Result that must have succeeded; a failure names the line
// of the call.
#define ZTRY_OR_FAIL(...)         \
  ([&] {                          \
    auto r_ = (__VA_ARGS__);      \
    CHECK(r_.ok());               \
    return std::move(r_).value(); \
  }())
#define TEST(name)                         \
  static void name();                      \
  static Register reg_##name(#name, name); \
  static void name()
// A test that runs only when its name, or a prefix of it with '*', is given.
#define NAMED_TEST(name)                         \
  static void name();                            \
  static Register reg_##name(#name, name, true); \
  static void name()
