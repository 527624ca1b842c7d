/*
 * Each function fills a zeroed local and returns it by value, so threads share no static buffer;
 * Windows reverses the arguments.
 */
#include "platform/Time.h"

namespace vendas::platform {

std::tm utcTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return tm;
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

}  // namespace vendas::platform
