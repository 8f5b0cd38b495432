#pragma once

// A property check for fuzz targets: a broken property aborts, which libFuzzer reports as a
// crash and the corpus replay as a failed test.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                    \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);      \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)
