/*
 * Does arithmetic on day-count doubles and converts them to and from the system clock. Conversions
 * go through whole milliseconds, and toLocalDelphiTime adds the zone offset on top of the plain
 * UTC conversion.
 */
#include "core/datetime.h"

#include <cmath>
#include <ctime>

namespace vel {
namespace {
constexpr double kSecondsPerDay = 86400.0;
// Days from 1899-12-30 to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;
} // namespace

int64_t secondsBetween(DelphiTime a, DelphiTime b) {
    // Round to whole milliseconds first so that 1.0 s stored as 0.99999... counts as 1.
    double ms = std::round(std::fabs(a - b) * kSecondsPerDay * 1000.0);
    // NaN, infinity and values near the int64 limit cannot be cast, so they give the largest
    // result instead.
    if (!std::isfinite(ms) || ms > 9.0e18) return INT64_MAX / 1000;
    return static_cast<int64_t>(ms) / 1000;
}

DelphiTime addSeconds(int64_t n, DelphiTime t) {
    return (t * kSecondsPerDay + static_cast<double>(n)) / kSecondsPerDay;
}

DelphiTime toDelphiTime(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    double ms = static_cast<double>(duration_cast<milliseconds>(tp.time_since_epoch()).count());
    return kUnixEpochDays + ms / (kSecondsPerDay * 1000.0);
}

std::chrono::system_clock::time_point fromDelphiTime(DelphiTime t) {
    using namespace std::chrono;
    auto ms = static_cast<int64_t>(std::llround((t - kUnixEpochDays) * kSecondsPerDay * 1000.0));
    return system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(ms)));
}

DelphiTime toLocalDelphiTime(std::chrono::system_clock::time_point tp) {
    std::time_t tt = std::chrono::system_clock::to_time_t(tp);
    std::tm local{};
    localtime_r(&tt, &local);
    // tm_gmtoff is seconds east of UTC, daylight saving included: at UTC+8 it is 28800, which adds
    // a third of a day.
    return toDelphiTime(tp) + static_cast<double>(local.tm_gmtoff) / kSecondsPerDay;
}

DelphiTime delphiNow() { return toLocalDelphiTime(std::chrono::system_clock::now()); }

} // namespace vel
