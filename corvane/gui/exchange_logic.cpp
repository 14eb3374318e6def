#include "exchange_logic.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "text_utils.h"

namespace tarvik::corvane {

namespace {

int radio_number(const SimAPIRequest& request) {
  if (request.radio && text::parse_integer(text::trim(*request.radio)) == 1) return 1;
  return 2;
}

long long whole_or_throw(const SimAPIRequest& request) {
  const auto v = request.whole_value();
  if (!v) throw SimAPIError("request " + request.setvar + " has no whole-number value");
  return *v;
}

PendingChange frequency_change(const SimAPIRequest& request, bool standby) {
  const int n = radio_number(request);
  const double f = request.frequency_mhz();
  return {.type = "radio",
          .radio = n,
          .value = f,
          .description = "Set COM" + std::to_string(n) + (standby ? " standby" : " active") + " frequency to " +
                         frequency_text(f) + " MHz",
          .is_standby = standby};
}

PendingChange volume_change(const SimAPIRequest& request, const std::string& what) {
  const long long v = whole_or_throw(request);
  return {.type = "volume", .value = v, .description = "Set " + what + " volume to " + std::to_string(v) + "%"};
}

}  // namespace

PendingChange describe_request(const SimAPIRequest& request) {
  const std::string& s = request.setvar;
  if (s == "COM_RADIO_SET_HZ" || s == "COM2_RADIO_SET_HZ") return frequency_change(request, false);
  if (s == "COM_STBY_RADIO_SET_HZ" || s == "COM2_STBY_RADIO_SET_HZ") return frequency_change(request, true);
  if (s == "COM_RADIO_SWAP" || s == "COM2_RADIO_SWAP") {
    const int n = radio_number(request);
    return {.type = "radio_swap",
            .radio = n,
            .description = "Swap COM" + std::to_string(n) + " active and standby frequencies"};
  }
  if (s == "XPNDR_SET") {
    const long long c = whole_or_throw(request);
    return {.type = "transponder", .value = c, .description = "Set transponder code to " + squawk_text(c)};
  }
  if (s == "AUDIO_PANEL_VOLUME_SET") return volume_change(request, "intercom");
  if (s == "COM1_VOLUME_SET") return volume_change(request, "COM1");
  if (s == "COM2_VOLUME_SET") return volume_change(request, "COM2");
  throw SimAPIError("unknown request " + s);
}

ChangeTarget apply_change(const PendingChange& change, RadioManager& radios, TransponderManager& transponder) {
  const int n = change.radio.value_or(2);
  if (change.type == "radio") {
    const double f = std::get<double>(change.value);
    if (change.is_standby)
      radios.set_standby_frequency(n, f);
    else
      radios.set_active_frequency(n, f);
    return ChangeTarget::radio;
  }
  if (change.type == "radio_swap") {
    radios.swap_frequencies(n);
    return ChangeTarget::radio;
  }
  if (change.type == "transponder") {
    transponder.code = std::get<long long>(change.value);
    return ChangeTarget::transponder;
  }
  return ChangeTarget::none;
}

std::string changes_text(const std::vector<PendingChange>& changes) {
  std::string out;
  const std::size_t first = changes.size() > 3 ? changes.size() - 3 : 0;
  for (std::size_t i = first; i < changes.size(); ++i) out += "\xE2\x80\xA2 " + changes[i].description + "\n";
  return out;
}

std::optional<int> whole_entry_value(std::string_view text) {
  const auto v = text::parse_integer(text::trim(text));
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

std::optional<int> pressure_entry_value(std::string_view text) {
  const auto v = text::parse_decimal(text::trim(text));
  if (!v) return std::nullopt;
  const double hundredths = std::trunc(*v * 100.0);
  if (hundredths < std::numeric_limits<int>::min() || hundredths > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(hundredths);
}

std::string feed_status_text(const FeedStatus& status, double receive_timeout_s) {
  if (!status.has_source) return "not connected: stopped";
  // A failure stands until the next fix, even while the last fix is still recent.
  if (status.failure) return "not connected: " + *status.failure;
  if (!status.fix_age_s) return "waiting for data from " + status.host;
  if (*status.fix_age_s < receive_timeout_s) return "receiving from " + status.host;
  return "no data for " + std::to_string(static_cast<long long>(std::floor(*status.fix_age_s))) + " s";
}

std::string reconnecting_text(const std::string& host) { return "reconnecting to " + host; }

std::string requests_text(const RequestCounts& counts) {
  std::string text = std::to_string(counts.applied) + " applied, " + std::to_string(counts.refused) + " refused";
  if (counts.listed > 0) text += "; " + std::to_string(counts.listed) + " listed, not applied";
  return text;
}

std::string local_time_text(const LocalCalendar& local) {
  const int y = local.year;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int lengths[] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  int day = local.day_of_year;
  while (month < 11 && day > lengths[month]) day -= lengths[month++];
  char out[96];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", y, month + 1, day, local.hour, local.minute,
                local.second);
  return out;
}

}  // namespace tarvik::corvane
