// FigureMain: the body of a figure program's main (benchmarks, the demo). A failure of the
// libraries it drives (an allocation, a malformed answer) ends the program with its message and
// exit status 1 instead of escaping main.
#pragma once

#include <cstdio>
#include <exception>

namespace vozava::testing {

template <class Body>
int FigureMain(const char* program, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown exception\n", program);
  }
  return 1;
}

}  // namespace vozava::testing
