// Loops of additions, multiplications, comparisons and square roots give the
// same bits on every instruction set (the build forbids contraction into
// fused multiply-adds), so the hottest ones are compiled once per x86 vector
// width and chosen when the library loads.
#pragma once

#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones) && !defined(__SANITIZE_ADDRESS__)
#define ZORVA_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif
#endif
#ifndef ZORVA_VECTOR_CLONES
#define ZORVA_VECTOR_CLONES
#endif
