/*
 * Turns a TrafficStats record into compact JSON whose keys keep a fixed order. connected_since is
 * written as an RFC 3339 UTC string made by format_utc_rfc3339, or as null when it is absent.
 * traffic_stats_to_json builds the object with to_json and dumps it.
 */
#include "tunnel/traffic_stats.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quorvel::tunnel {

std::string format_utc_rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch());
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = since_epoch - secs;
  // The cast to seconds truncates toward zero, so a time before the epoch leaves a negative
  // remainder. Borrowing one second brings it into 0..999999999: -750 ms gives secs 0 and nanos
  // -750 ms, which become -1 s and 250 ms.
  if (nanos.count() < 0) {  // before 1970: floor to the second below
    secs -= seconds(1);
    nanos += seconds(1);
  }
  const sys_days day = floor<days>(sys_seconds(secs));
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(sys_seconds(secs) - day);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto ns = nanos.count();
  if (ns != 0) {
    // Picks the fewest digits that show the fraction exactly: 5 ms prints .005, 120 µs prints
    // .000120, and 500 ms prints .500.
    if (ns % 1'000'000 == 0) {
      text += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      text += fmt::format(".{:06}", ns / 1'000);
    } else {
      text += fmt::format(".{:09}", ns);
    }
  }
  text += 'Z';
  return text;
}

void to_json(nlohmann::ordered_json& json, const TrafficStats& stats) {
  json = nlohmann::ordered_json::object();
  json["bytes_tx"] = stats.bytes_tx;
  json["bytes_rx"] = stats.bytes_rx;
  json["duration_secs"] = stats.duration_secs;
  if (stats.connected_since) {
    json["connected_since"] = format_utc_rfc3339(*stats.connected_since);
  } else {
    json["connected_since"] = nullptr;
  }
}

std::string traffic_stats_to_json(const TrafficStats& stats) {
  nlohmann::ordered_json json;
  to_json(json, stats);
  return json.dump();
}

}  // namespace quorvel::tunnel
