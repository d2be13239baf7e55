#pragma once

// What every fuzz target shares: a check that stops the run with a message (libFuzzer then keeps
// the input), and the failure kinds a reader may raise for input it refuses.

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "base/failure.h"

namespace tmnv::fuzz {

[[noreturn]] inline void Stop(const char* what, const std::string& detail) {
  std::fprintf(stderr, "\nFUZZ CHECK FAILED: %s\n%s\n", what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// A refusal must be one of the kinds the reader documents; anything else is a finding.
inline void ExpectKind(const Failure& failure, std::initializer_list<FailureKind> kinds) {
  for (FailureKind kind : kinds) {
    if (failure.Kind() == kind) return;
  }
  Stop("a failure of an unexpected kind", failure.Message());
}

}  // namespace tmnv::fuzz

#define FUZZ_CHECK(condition, detail)                           \
  do {                                                          \
    if (!(condition)) ::tmnv::fuzz::Stop(#condition, (detail)); \
  } while (false)
