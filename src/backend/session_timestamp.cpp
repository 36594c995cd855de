/*
 * Formats a system_clock time point by splitting it into whole days since the epoch and the time
 * within that day, printing the civil date and clock time with snprintf, then appending the
 * shortest fraction of 3, 6 or 9 digits that keeps every nanosecond.
 */
#include "backend/session_timestamp.h"

#include <cstdio>

namespace quorvel::backend {

std::string session_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(when.time_since_epoch());
  // floor rounds toward earlier days, so a time before 1970 still leaves a non-negative in_day
  // below 24 hours for hh_mm_ss.
  auto day = floor<days>(ns_total);
  const auto in_day = ns_total - day;
  const year_month_day ymd{sys_days{day}};
  const hh_mm_ss<nanoseconds> hms{in_day};
  const long long nanos = hms.subseconds().count();
  // Room for any value the types can hold, so the compiler can prove no cut.
  char base[128];
  std::snprintf(base, sizeof base, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  std::string out = base;
  char fraction[32] = "";
  // Example: 1.5 ms is 1500000 ns, which is not a multiple of 1000000 but is a multiple of 1000,
  // so the fraction is written as .001500.
  if (nanos == 0) {
  } else if (nanos % 1000000 == 0) {
    std::snprintf(fraction, sizeof fraction, ".%03lld", nanos / 1000000);
  } else if (nanos % 1000 == 0) {
    std::snprintf(fraction, sizeof fraction, ".%06lld", nanos / 1000);
  } else {
    std::snprintf(fraction, sizeof fraction, ".%09lld", nanos);
  }
  out += fraction;
  out += "+00:00";
  return out;
}

}  // namespace quorvel::backend
