// The message of what a piece of work throws, for tests that compare error texts.
// Header-only, so the codec tests that link nothing but the wire library use it too.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace testsupport {

// The message of the exception `work` throws, or "" when it returns.
inline std::string errorOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace testsupport
