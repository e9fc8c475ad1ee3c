// Running a test once per CPU target the build has code for and the machine
// can run, so that the run-time dispatch is made to pick each in turn.
#pragma once
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <vector>

#include "harness.hpp"
#include "hwy/targets.h"

// Runs body(target) once per target, each time with only that target (and
// the ones below it) on offer; the targets on offer are restored afterwards,
// and a failure names the target it happened under. body() or body(target).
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
