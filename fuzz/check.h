// The check of a fuzz target's promise. A broken one names its line and its
// condition on standard error, then aborts, which libFuzzer reports as a
// crash and keeps the input of: the line tells which promise the input
// breaks without a debugger, even where the optimiser folded the checks.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                           \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "%s:%d: broken promise: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (false)
