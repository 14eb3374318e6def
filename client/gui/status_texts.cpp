#include "status_texts.h"

#include <ctime>

#include "http_session.h"
#include "json_limits.h"
#include "text_utils.h"

namespace tarvik::gui {

namespace {

const std::string DASH = "\u2014";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Runs of white space made one blank, none at the ends: an answer's line breaks would break a line.
std::string one_line(std::string_view s) {
  std::string out;
  bool gap = false;
  for (const char c : s) {
    if (is_blank(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

ServerWords words_of(std::string full, bool from_detail) {
  std::string shown = text::first_chars(full, SERVER_WORDS_CHARS);
  if (shown.size() < full.size()) shown += "\u2026";
  return {std::move(shown), std::move(full), from_detail};
}

std::string scalar_text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// ["body", "departure_airport"] gives "departure_airport"; ["query", "lat"] gives "query.lat".
std::string location_text(const nlohmann::json& loc) {
  if (!loc.is_array()) return loc.is_string() && loc.get<std::string>() == "body" ? std::string() : scalar_text(loc);
  std::string out;
  for (std::size_t i = 0; i < loc.size(); ++i) {
    if (i == 0 && loc[i].is_string() && loc[i].get<std::string>() == "body") continue;
    if (!out.empty()) out += '.';
    out += scalar_text(loc[i]);
  }
  return out;
}

std::string age_text(double age_s) {
  return text::format_fixed(age_s < 0 ? 0.0 : age_s, age_s < 10 ? 1 : 0) + " s ago";
}

std::string whole(double v) {
  const std::string s = text::format_fixed(v, 0);
  return s == "-0" ? "0" : s;
}

std::string file_name_of(const std::string& path) {
  const auto at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

}  // namespace

std::string detail_text(const nlohmann::json& detail) {
  if (detail.is_string()) return detail.get<std::string>();
  if (!detail.is_array()) return detail.dump();
  std::string out;
  for (const auto& item : detail) {
    std::string part;
    if (item.is_object() && item.contains("msg")) {
      const std::string where = item.contains("loc") ? location_text(item["loc"]) : std::string();
      part = where.empty() ? scalar_text(item["msg"]) : where + ": " + scalar_text(item["msg"]);
    } else {
      part = scalar_text(item);
    }
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}

std::optional<ServerWords> server_words(std::string_view body) {
  try {
    const nlohmann::json json = parse_json_bounded(body);
    if (json.is_object()) {
      const auto it = json.find("detail");
      if (it != json.end() && !it->is_null()) {
        std::string d = one_line(detail_text(*it));
        if (!d.empty()) return words_of(std::move(d), true);
      }
    }
  } catch (const nlohmann::json::exception&) {
    // not JSON: the text itself is what the server said
  }
  std::string t = one_line(text::drop_invalid_utf8(body));
  if (t.empty()) return std::nullopt;
  return words_of(std::move(t), false);
}

ServerWords status_with_words(long status, std::string_view body) {
  const std::string code = "HTTP " + std::to_string(status);
  const auto w = server_words(body);
  if (!w) return {code, code};
  return {code + ": " + w->text, code + ": " + w->full};
}

std::string failure_in_our_words(const std::exception& e) {
  if (dynamic_cast<const JsonTooDeep*>(&e) != nullptr) return "the server's answer is nested too deeply";
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    const std::string what = parse->what();
    const bool ended = what.find("end of input") != std::string::npos;
    if (ended && parse->byte <= 1) return "the server's answer is empty";
    // The parser's text names the place: "... parse error at line 3, column 7: ...".
    const auto at = what.find("at line ");
    const auto col = what.find(", column ", at == std::string::npos ? 0 : at);
    if (at != std::string::npos && col != std::string::npos) {
      const auto line_no = text::parse_integer(std::string_view(what).substr(at + 8, col - (at + 8)));
      const std::size_t start = col + 9;
      std::size_t end = start;
      while (end < what.size() && what[end] >= '0' && what[end] <= '9') ++end;
      const auto column_no = text::parse_integer(std::string_view(what).substr(start, end - start));
      if (line_no && column_no)
        return std::string(ended ? "the server's answer ends early" : "the server's answer is not JSON") + " (line " +
               std::to_string(*line_no) + ", column " + std::to_string(*column_no) + ")";
    }
    return "the server's answer is not JSON (byte " + std::to_string(parse->byte) + ")";
  }
  if (dynamic_cast<const nlohmann::json::exception*>(&e) != nullptr) return "the server's answer is not in the expected form";
  return e.what();
}

std::string failure_reason(std::string_view failure_text) {
  // "{METHOD} {url}: {reason}"; a URL holds no ": ".
  const auto space = failure_text.find(' ');
  if (space == std::string_view::npos || space == 0) return std::string(failure_text);
  for (std::size_t i = 0; i < space; ++i)
    if (failure_text[i] < 'A' || failure_text[i] > 'Z') return std::string(failure_text);
  const auto colon = failure_text.find(": ", space);
  if (colon == std::string_view::npos) return std::string(failure_text);
  return std::string(failure_text.substr(colon + 2));
}

bool answer_too_large(std::string_view failure_text) {
  // The channel's cap text: "answer larger than 1 MiB", "the server's answer is larger than 1 MiB".
  return failure_reason(failure_text).find("larger than") != std::string::npos;
}

std::string too_large_text() {
  return "Server answer too large (over " + std::to_string(HttpSession::MAX_RESPONSE_BYTES >> 20) + " MiB)";
}

std::string invalid_key_reason() { return "invalid API key (HTTP 401)"; }
std::string unreachable_reason(std::string_view failure_text) {
  if (answer_too_large(failure_text))
    return "server answer too large (over " + std::to_string(HttpSession::MAX_RESPONSE_BYTES >> 20) + " MiB)";
  return "server unreachable: " + failure_reason(failure_text);
}
std::string server_error_reason(long status) { return "server error (HTTP " + std::to_string(status) + ")"; }
std::string failed_connect_reason(std::string_view reason) {
  constexpr std::string_view error = "server error ";
  if (reason.starts_with(error)) {
    if (const auto status = text::parse_integer(reason.substr(error.size()))) return server_error_reason(*status);
  }
  return std::string(reason);
}

ServerIndicator server_indicator(const ServerIndicatorInputs& in) {
  if (in.connected_with_client) {
    return {in.online, in.flight_plan_note.empty() ? in.health_status : in.health_status + " " + DASH + " " + in.flight_plan_note};
  }
  return {false, in.not_connected_reason.empty() ? "Not connected" : "Not connected " + DASH + " " + in.not_connected_reason};
}

std::string local_clock_text(double epoch_s) {
  const auto t = static_cast<std::time_t>(epoch_s);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &t);
#else
  localtime_r(&t, &local);
#endif
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

StripCell server_cell(const ServerIndicator& server, bool connected) {
  // Plain "Not connected" is no fault; with a reason it is the end of a failed attempt.
  const bool reason_shown = !connected && server.text.find(DASH) != std::string::npos;
  return {server.text, {}, server.green ? Tone::good : (connected || reason_shown ? Tone::bad : Tone::idle)};
}

StripTexts strip_texts(const StripInputs& in) {
  StripTexts s;

  switch (in.sim) {
    case SimCase::atc: s.simulator = {"fixed position (ATC mode)", {}, Tone::good}; break;
    case SimCase::fresh:
      s.simulator = {"receiving, last fix " + age_text(in.last_fix_time ? in.now - *in.last_fix_time : 0.0), {}, Tone::good};
      break;
    case SimCase::stale:
    case SimCase::no_data:
      if (in.last_fix_time) {
        s.simulator = {"silent, last fix " + age_text(in.now - *in.last_fix_time), {}, Tone::warn};
      } else {
        s.simulator = {"no data", {}, in.connected ? Tone::warn : Tone::idle};
      }
      break;
    case SimCase::not_ready: s.simulator = {"not ready: spawn in the simulator", {}, Tone::idle}; break;
  }

  s.server = server_cell(in.server, in.connected);

  if (!in.connected) {
    s.uplink = {"not connected", {}, Tone::idle};
  } else if (!in.client_running) {
    s.uplink = {"starting", {}, Tone::idle};
  } else if (in.withdrawn) {
    s.uplink = {"withdrawn: simulator feed silent since " + local_clock_text(in.silent_since.value_or(in.now)), {}, Tone::warn};
  } else if (in.failing_since > 0) {
    std::string t = "failing since " + local_clock_text(in.failing_since);
    if (!in.failure_reason.empty()) t += ": " + in.failure_reason;
    s.uplink = {t, t, Tone::bad};
  } else if (in.last_send_ok && in.last_send_at > 0) {
    s.uplink = {"sending", {}, Tone::good};
  } else {
    s.uplink = {"waiting for the first position", {}, Tone::idle};
  }

  s.phase = {in.connected && !in.flight_phase.empty() ? in.flight_phase : DASH, {}, Tone::idle};
  if (in.connected && (in.altitude_ft || in.ground_speed_kt)) {
    s.altitude_speed = {(in.altitude_ft ? whole(*in.altitude_ft) + " ft" : DASH) + ", " +
                            (in.ground_speed_kt ? whole(*in.ground_speed_kt) + " kt" : DASH),
                        {}, Tone::idle};
  } else {
    s.altitude_speed = {DASH, {}, Tone::idle};
  }
  s.squawk = {in.squawk.empty() ? DASH : in.squawk, {}, Tone::idle};

  if (!in.flight_log_written.empty()) {
    s.flight_log = {"written: " + file_name_of(in.flight_log_written), in.flight_log_written, Tone::good};
  } else if (in.flight_log_on) {
    s.flight_log = {in.connected ? "recording" : "on", {}, Tone::idle};
  } else {
    s.flight_log = {"off", {}, Tone::idle};
  }
  return s;
}

}  // namespace tarvik::gui
