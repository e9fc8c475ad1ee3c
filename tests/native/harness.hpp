// A tiny test harness for the native tests.
#pragma once
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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
