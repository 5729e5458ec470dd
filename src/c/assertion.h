// Assertions of what the speed devices assume, each written where the assumption is relied on.
//
// A build configured with -DVESK_DEBUG=ON checks them, and stops with the file, the line and the
// condition at the first that fails. Elsewhere the condition is compiled but never evaluated, so it
// may take as long as it needs: it costs the optimised program nothing.
//
// An assertion states what the code before it already guarantees. What a program could make false
// is checked in every build, and raises or takes the slow path instead.
#pragma once

#include <cstdio>
#include <cstdlib>

#ifdef VESK_DEBUG
inline constexpr bool checks_assumptions = true;
#else
inline constexpr bool checks_assumptions = false;
#endif

[[noreturn, gnu::cold, gnu::noinline]] inline void fail_assertion(const char* condition,
                                                                  const char* file, int line) {
  std::fprintf(stderr, "%s:%d: assumption failed: %s\n", file, line, condition);
  std::abort();
}

#define OM_ASSERT(condition)                            \
  do {                                                  \
    if constexpr (checks_assumptions) {                 \
      if (!(condition)) [[unlikely]]                    \
        fail_assertion(#condition, __FILE__, __LINE__); \
    }                                                   \
  } while (false)
