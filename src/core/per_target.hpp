// The frame of a file whose kernels are compiled once per instruction-set
// target (Highway's foreach_target) and chosen at run time:
//
//   #undef HWY_TARGET_INCLUDE
//   #define HWY_TARGET_INCLUDE "area/this_file.cpp"
//   #include "core/per_target.hpp"
//
//   ZORVA_PER_TARGET_BEGIN(zorva::area)
//   ... the kernels, with `hn` naming the target's operations ...
//   ZORVA_PER_TARGET_END
//
//   #if HWY_ONCE
//   ... HWY_EXPORT and HWY_DYNAMIC_DISPATCH of the kernels ...
//   #endif
//
// What the file holds once (outside the kernels) sits behind its own guard
// macro. This header has no include guard: foreach_target re-includes the
// file, and with it this header, once per target.
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#ifndef ZORVA_PER_TARGET_BEGIN
// Opens the namespace `ns`::HWY_NAMESPACE of the current target, compiled for
// that target's instructions.
#define ZORVA_PER_TARGET_BEGIN(ns) \
  HWY_BEFORE_NAMESPACE();          \
  namespace ns::HWY_NAMESPACE {    \
  namespace hn = hwy::HWY_NAMESPACE;
#define ZORVA_PER_TARGET_END \
  }                          \
  HWY_AFTER_NAMESPACE();
#endif
