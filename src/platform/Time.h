// Calendar time from a time_t, thread-safe on every system (gmtime_r and
// localtime_r on POSIX, gmtime_s and localtime_s on Windows).
#pragma once

#include <ctime>

namespace vendas::platform {

std::tm utcTime(std::time_t t);
std::tm localTime(std::time_t t);

}  // namespace vendas::platform
