#pragma once
// Date-times as the wire and the data files keep them: days since 1899-12-30 as a double,
// the fraction being the time of day.
#include <chrono>
#include <cstdint>

namespace vel {

using DelphiTime = double;

// Whole seconds between two date-times, never negative.
int64_t secondsBetween(DelphiTime a, DelphiTime b);
// t moved by n seconds.
DelphiTime addSeconds(int64_t n, DelphiTime t);

// Plain conversion to and from system time (no time-zone shift: UTC in, UTC out).
DelphiTime toDelphiTime(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point fromDelphiTime(DelphiTime t);

// The local wall-clock "now", as the client stamps and compares times with its servers.
DelphiTime delphiNow();
// A system time as local wall-clock date-time.
DelphiTime toLocalDelphiTime(std::chrono::system_clock::time_point tp);

} // namespace vel
