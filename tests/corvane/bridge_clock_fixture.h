#pragma once

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>

#include "aircraft_state.h"

namespace tarvik::corvane::testing {

// A settable clock whose local calendar is a fixed date, with the time of day taken from the
// instant (as if the machine ran on UTC), so tests need no time zone. The instant may be read
// on other threads while the test sets it; the date is set before use.
struct FakeClock {
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1767225600.0);  // 2026-01-01 00:00:00 UTC
  std::shared_ptr<LocalCalendar> date = std::make_shared<LocalCalendar>(LocalCalendar{.year = 2026, .day_of_year = 1});

  void set(double t) const { now->store(t); }
  void advance(double dt) const { now->store(now->load() + dt); }
  void set_date(int year, int day_of_year) const {
    date->year = year;
    date->day_of_year = day_of_year;
  }

  BridgeClock clock() const {
    return {.now = [n = now] { return n->load(); },
            .calendar = [d = date](double t) {
              LocalCalendar c = *d;
              const auto s = static_cast<long long>(std::floor(t)) % 86400;
              c.hour = static_cast<int>(s / 3600);
              c.minute = static_cast<int>(s / 60 % 60);
              c.second = static_cast<int>(s % 60);
              return c;
            }};
  }
  // The instant alone, for the simulator feed.
  std::function<double()> seconds() const {
    return [n = now] { return n->load(); };
  }
};

}  // namespace tarvik::corvane::testing
