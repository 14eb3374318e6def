// Connection workflow, start-up probe, status loop, health check, UDP monitor and callsign poller.
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <chrono>
#include <stdexcept>

#include "config_utils.h"
#include "json_limits.h"
#include "net.h"
#include "path_text.h"
#include "tarvik/build_settings.h"
#include "tarvik_gui.h"
#include "text_utils.h"
#include "window_workers.h"

namespace tarvik {

using gui_detail::StopState;

namespace {

std::string str(const QString& s) { return s.toStdString(); }
std::string trimmed(const QLineEdit* e) { return std::string(text::trim(str(e->text()))); }
std::optional<std::string> optional_text(const QLineEdit* e) {
  std::string t = trimmed(e);
  if (t.empty()) return std::nullopt;
  return t;
}
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string atc_line(std::optional<double> lat, std::optional<double> lon) {
  return "ATC Mode: Using fixed position (" + text::format_fixed(lat.value_or(0.0), 6) + ", " +
         text::format_fixed(lon.value_or(0.0), 6) + ")";
}

std::string fswidget_line(const SimulatorDataSource& ds) {
  return "Connecting to FSWidget at " + ds.fswidget_ip() + ":" + std::to_string(ds.fswidget_port());
}

// Result of the embedding program's detection hook, handed from its thread to the event loop.
struct DetectSlot {
  std::mutex mutex;  // guards both below
  std::shared_ptr<SimulatorDataSource> source;
  std::optional<std::string> error;
};

}  // namespace

std::string TarvikClientGUI::atc_source_line() const { return atc_line(atc_latitude_, atc_longitude_); }

void TarvikClientGUI::toggle_connection() {
  if (disconnecting_) return;
  if (is_connected()) {
    disconnect();
  } else {
    connect();
  }
}

void TarvikClientGUI::connect() {
  Attempt a;
  a.server_url = trimmed(server_url_entry_);
  a.api_key = trimmed(api_key_entry_);
  if (a.server_url.empty()) {
    add_status_message("Error: Server URL is required");
    return;
  }
  if (a.api_key.empty()) {
    add_status_message("Error: API Key is required");
    return;
  }
  a.user_callsign = optional_text(callsign_entry_);
  a.need_fetch_from_server = !a.user_callsign;
  own_icao_ = a.need_fetch_from_server ? compute_own_icao(a.api_key) : std::nullopt;
  server_callsign_.reset();

  apply_connecting_state();
  add_status_message("Connecting to " + a.server_url + "...");

  if (atc_mode_enabled_) {
    const gui::AtcValidation v = validate_atc_position();
    if (!v.valid) {
      add_status_message("Error: " + v.error.value_or(""));
      _revert_connect_ui();
      return;
    }
  }
  try {
    a.use_fswidget = fswidget_radio_->isChecked() && !atc_mode_enabled_;
    a.auto_detect = auto_detect_checkbox_->isChecked() && !atc_mode_enabled_;
    const std::string ip = trimmed(fswidget_ip_entry_);
    a.fswidget_ip = a.auto_detect || ip.empty() ? "localhost" : ip;
    if (get_simulator_data_source_) {
      if (a.auto_detect) {
        start_detection(a);
        return;
      }
      shared_data_source_ = get_simulator_data_source_(a.use_fswidget, a.fswidget_ip, a.auto_detect);
    }
    _connect_phase2(a);
  } catch (const std::exception& e) {
    add_status_message(std::string("Connection error: ") + e.what());
    _revert_connect_ui();
  }
}

void TarvikClientGUI::start_detection(const Attempt& attempt) {
  add_status_message("Detecting sim... (this may take up to 30 seconds)");
  connect_button_->setText("Detecting sim...");
  connect_button_->repaint();
  auto slot = std::make_shared<DetectSlot>();
  const auto hook = get_simulator_data_source_;
  const auto state = workers_->start([slot, hook, attempt](const std::shared_ptr<StopState>&) {
    std::shared_ptr<SimulatorDataSource> source;
    std::optional<std::string> error;
    try {
      source = hook(attempt.use_fswidget, attempt.fswidget_ip, attempt.auto_detect);
    } catch (const std::exception& e) {
      error = e.what();
    }
    const std::lock_guard lock(slot->mutex);
    slot->source = std::move(source);
    slot->error = std::move(error);
  });
  // Polled rather than joined, so the event loop never waits; the timer dies with the window.
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [this, state, slot, attempt, weak = std::weak_ptr<std::function<void()>>(poll)] {
    if (!state->done) {
      // Each armed timer holds the chain; the chain itself holds itself only weakly.
      if (auto again = weak.lock()) QTimer::singleShot(options_.timing.detect_poll_ms, this, [again] { (*again)(); });
      return;
    }
    post([this, slot, attempt] {
      std::shared_ptr<SimulatorDataSource> source;
      std::optional<std::string> error;
      {
        const std::lock_guard lock(slot->mutex);
        source = slot->source;
        error = slot->error;
      }
      if (error) {
        add_status_message("Connection error: " + *error);
        _revert_connect_ui();
        return;
      }
      shared_data_source_ = source;
      connect_button_->setText("Connecting...");
      try {
        _connect_phase2(attempt);
      } catch (const std::exception& e) {
        add_status_message(std::string("Connection error: ") + e.what());
        _revert_connect_ui();
      }
    });
  };
  QTimer::singleShot(options_.timing.detect_poll_ms, this, [poll] { (*poll)(); });
}

void TarvikClientGUI::_revert_connect_ui() {
  shared_->set_client(nullptr);
  shared_->is_connected = false;
  own_icao_.reset();
  update_ui_state();
}

void TarvikClientGUI::_connect_phase2(const Attempt& a) {
  TarvikClient::Options o;
  o.api_key = a.api_key;
  o.server_url = a.server_url;
  o.aerofly_port = DEFAULT_AEROFLY_PORT;
  o.callsign = a.user_callsign;
  o.use_fswidget = a.use_fswidget;
  o.fswidget_ip = a.fswidget_ip;
  o.ferrolog_export = ferrolog_checkbox_->isChecked();
  o.departure_airport = optional_text(departure_airport_entry_);
  o.arrival_airport = optional_text(arrival_airport_entry_);
  o.airplane_model = optional_text(airplane_model_entry_);
  o.airplane_livery = optional_text(airplane_livery_entry_);
  const std::string route_text(text::trim(str(flightplan_route_text_->toPlainText())));
  if (!route_text.empty()) o.flightplan_route = TarvikClient::sanitize_flightplan_route(route_text);
  o.squawk_code = current_squawk_code_;

  const gui::CruiseAltitude alt = gui::parse_cruise_altitude(str(cruise_altitude_entry_->text()));
  if (alt.rejected()) {
    if (alt.corrected_text) cruise_altitude_entry_->setText(QString::fromStdString(*alt.corrected_text));
    add_status_message(*alt.error);
    _revert_connect_ui();
    return;
  }
  o.cruise_altitude = alt.feet;
  o.auto_detect = a.auto_detect;
  o.atc_mode_enabled = atc_mode_enabled_;
  if (atc_mode_enabled_) {
    o.atc_latitude = atc_latitude_;
    o.atc_longitude = atc_longitude_;
    o.atc_altitude = atc_altitude_;
    o.atc_heading = atc_heading_;
    o.atc_ground_speed = atc_ground_speed_;
    o.atc_vertical_speed = atc_vertical_speed_;
  }
  if (shared_data_source_) o.data_source = shared_data_source_;
  // Where a finished flight log went, in the window too: it may be another folder than the program's.
  o.ledger_saved = [poster = poster_, this](const std::filesystem::path& file) {
    poster->post([this, line = "Flight log written: " + path_utf8(file)] { add_status_message(line); });
  };
  // The connection that this client will be; events of an earlier one are dropped.
  const unsigned long long id = connection_id_ + 1;
  o.feed_changed = [poster = poster_, this, id](FeedEvent e) { poster->post([this, id, e] { on_feed_event(id, e); }); };
  if (options_.customize_client) options_.customize_client(o);

  auto c = std::make_shared<TarvikClient>(std::move(o));
  shared_->set_client(c);
  client_source_type_ = shared_data_source_ ? shared_data_source_->source_type()
                        : a.use_fswidget    ? DataSourceType::FSWIDGET
                                            : DataSourceType::UDP;
  // One listener per datagram: the connection's own UDP source takes the port over.
  if (!atc_mode_enabled_ && !shared_data_source_ && client_source_type_ == DataSourceType::UDP && udp_monitor_running()) {
    stop_udp_monitor();
    udp_monitor_suspended_ = true;
    udp_takeover_source_ = c->data_source();
  }
  flight_plan_note_.clear();

  shared_->is_connected = true;
  ++connection_id_;
  start_client_thread();
  if (a.need_fetch_from_server) {
    start_traffic_polling();
  } else {
    add_status_message("Using user-provided callsign: " + a.user_callsign.value_or(""));
  }
  add_status_message("Client started successfully");
  sim_connected_message_shown_ = false;
  if (atc_mode_enabled_) {
    add_status_message(atc_source_line());
  } else if (a.use_fswidget && c->data_source()) {
    add_status_message(fswidget_line(*c->data_source()));
  } else {
    add_status_message("Listening for Aerofly data on port " + std::to_string(DEFAULT_AEROFLY_PORT));
  }
  if (on_connected_) {
    try {
      if (atc_mode_enabled_ && atc_latitude_ && atc_longitude_) {
        on_connected_(a.server_url, a.api_key, atc_latitude_, atc_longitude_);
      } else {
        on_connected_(a.server_url, a.api_key, std::nullopt, std::nullopt);
      }
    } catch (const std::exception& e) {
      add_status_message(std::string("Warning: on_connected callback error: ") + e.what());
    }
  }
  update_ui_state();
}

// The client thread: the start-up probe, the uplink client's start, then a watch on it.
void TarvikClientGUI::start_client_thread() {
  const auto shared = shared_;
  const auto poster = poster_;
  const unsigned long long id = connection_id_;
  const bool debug = debug_api_requests_;
  const bool atc = atc_mode_enabled_;
  const DataSourceType source_type = client_source_type_;
  const std::string atc_text = atc_source_line();
  const Timing timing = options_.timing;
  // A copy, so that a thread outliving the window never reaches into it.
  const auto clock = [wall = options_.clock] {
    return wall ? wall() : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };

  workers_->start([=, this](const std::shared_ptr<StopState>& stop) {
    const auto say = [poster, this](std::string line) {
      poster->post([this, line = std::move(line)] { add_status_message(line); });
    };
    const auto server_indicator = [poster, this](bool online, std::string text) {
      poster->post([this, online, text = std::move(text)] { update_server_status_left(online, text); });
    };
    // A failure path of this connection: only the current connection may change the window.
    const auto end_not_connected = [poster, this, id] {
      poster->post([this, id] {
        if (id != connection_id_ || disconnecting_) return;  // a running disconnect finishes the job
        shared_->is_connected = false;
        update_ui_state();
      });
    };
    // The probe found no server to send to: the attempt ends, so the window never shows a
    // connection whose uplink client was never started.
    const auto end_failed_connect = [poster, this, id](std::string reason) {
      poster->post([this, id, reason = std::move(reason)] {
        if (id != connection_id_ || disconnecting_ || !is_connected()) return;
        add_status_message("Connection failed: " + reason + ". Press Connect to try again.");
        stop_traffic_polling();
        _revert_connect_ui();
      });
    };
    const auto current_client = [shared]() {
      auto c = shared->client();
      if (!c) throw std::runtime_error("client was disconnected during the start-up probe");
      return c;
    };
    try {
      if (!shared->client()) {
        say("ERROR: Client not initialized");
        end_not_connected();
        return;
      }

      // Start-up probe.
      say("Making GET /api/health request...");
      const auto fail_request = [&](const std::string& error) {
        const std::string name = gui::name_failed_request(error);
        say("Warning: " + name + " failed: " + text::first_chars(error, 200));
        shared->server_online = false;
        server_indicator(false, "Connection failed");
        end_failed_connect("server unreachable");
      };
      // The worker's stop flag cancels the probe's requests when the window closes.
      HttpResult health = current_client()->http_session().get(current_client()->server_url() + "/api/health", {},
                                                               timing.request_timeout_s, &stop->stop);
      if (!health.response) {
        fail_request(health.error);
        return;
      }
      if (health.response->status != 200) {
        const std::string code = std::to_string(health.response->status);
        say("Server health check failed: " + code);
        shared->server_online = false;
        server_indicator(false, "Server error: " + code);
        end_failed_connect("server error " + code);
        return;
      }
      say("Server is online (status: 200)");
      server_indicator(true, "Server online");
      std::optional<GPSData> fix;
      if (const auto ds = current_client()->data_source()) fix = ds->get_latest_gps();
      const nlohmann::ordered_json body = gui::build_probe_body(fix, clock());
      say("Making PUT /api/position request to validate API key...");
      if (debug) say("[DEBUG] PUT /api/position payload:\n" + body.dump(2));
      const HttpResult put = current_client()->http_session().put_json(current_client()->server_url() + "/api/position",
                                                                      body, timing.request_timeout_s, &stop->stop);
      if (!put.response) {
        fail_request(put.error);
        return;
      }
      const HttpResponse& r = *put.response;
      std::optional<nlohmann::ordered_json> json;
      try {
        json = parse_json_bounded<nlohmann::ordered_json>(r.body);
      } catch (const std::exception&) {
        json.reset();
      }
      if (debug) {
        say("[DEBUG] PUT /api/position response status: " + std::to_string(r.status));
        if (json) {
          say("[DEBUG] PUT /api/position response body:\n" + body_for_debug(json->dump(2)));
        } else {
          say("[DEBUG] PUT /api/position response body (non-JSON):\n" + body_for_debug(r.body));
        }
      }
      if (r.status == 200) {
        say("API key validated successfully");
        server_indicator(true, "Connected");
      } else if (r.status == 401) {
        say("ERROR: Invalid API key (401 Unauthorized)");
        say("Please check your API key and try again");
        server_indicator(false, "Invalid API key");
        poster->post([this, id] {
          if (id == connection_id_ && is_connected() && !disconnecting_) disconnect();
        });
        return;
      } else {
        bool detail = false;
        if (json && json->is_object() && json->contains("detail")) {
          const auto& d = (*json)["detail"];
          const std::string text = d.is_string() ? d.get<std::string>() : d.dump();
          if (!text.empty() && !d.is_null()) {
            detail = true;
            say("ERROR: " + text);
          }
        }
        say("Warning: API key check returned status " + std::to_string(r.status));
        if (!detail) say("Response: " + text::first_chars(r.body, 200));
      }

      const auto c = shared->client();
      if (!c) {
        say("ERROR: Client was not initialized properly");
        end_not_connected();
        return;
      }
      c->start();
      say("Client started successfully");
      const auto ds = c->data_source();
      if (atc) {
        say(atc_text);
      } else if (source_type == DataSourceType::FSWIDGET && ds) {
        say(fswidget_line(*ds));
      } else if (ds) {
        say("Listening for Aerofly data on port " + std::to_string(ds->udp_port()));
      }
      // A refused flight plan is not sent again: the pilot has to know, not only the console.
      const FlightPlanResult plan = c->flight_plan_result();
      std::string note;
      if (plan.outcome == FlightPlanResult::Outcome::refused) {
        say("Flight plan refused by the server: " + (plan.detail ? *plan.detail : "HTTP " + std::to_string(plan.status)));
        note = "flight plan refused";
      } else if (plan.outcome == FlightPlanResult::Outcome::no_answer) {
        say("Flight plan not registered: " + text::first_chars(plan.error, 200));
        note = "flight plan not registered";
      }
      if (!note.empty()) {
        poster->post([this, id, note] {
          if (id == connection_id_) flight_plan_note_ = note;
        });
      }
      while (c->running()) {
        if (stop->pause(timing.client_check_interval_s)) return;
      }
    } catch (const std::exception& e) {
      say(std::string("Client error: ") + e.what());
      end_not_connected();
    }
  });
}

void TarvikClientGUI::disconnect() {
  add_status_message("Disconnecting...");
  sim_connected_message_shown_ = false;
  stop_traffic_polling();
  const auto c = client();
  if (!c) {
    finish_disconnect();
    return;
  }
  // The stop waits on the network, so it runs off the event loop; the controls stay as they are
  // (disabled) until it has finished.
  shared_->set_client(nullptr);
  disconnecting_ = true;
  disconnecting_client_ = c;
  connect_button_->setEnabled(false);
  const auto poster = poster_;
  workers_->start([c, poster, this](const std::shared_ptr<StopState>&) {
    try {
      c->stop();
    } catch (const std::exception&) {
      // stop reports its own failures; the window goes on regardless
    }
    poster->post([this] { finish_disconnect(); });
  });
}

void TarvikClientGUI::finish_disconnect() {
  disconnecting_ = false;
  disconnecting_client_.reset();
  shared_->is_connected = false;
  own_icao_.reset();
  server_callsign_.reset();
  flightplan_finalized_ = false;
  update_callsign_display();
  update_ui_state();
  add_status_message("Disconnected");
}

void TarvikClientGUI::update_status_loop() {
  const double t = now();
  const auto c = client();
  const bool connected_with_client = is_connected() && c;
  const auto reading = [](const std::shared_ptr<SimulatorDataSource>& ds) -> std::optional<gui::SourceReading> {
    if (!ds) return std::nullopt;
    gui::SourceReading r;
    r.receiving = ds->is_receiving_data(gui::SIM_FRESHNESS_S);
    if (r.receiving && ds->get_latest_gps()) r.last_gps_time = ds->last_gps_time();
    return r;
  };
  gui::StatusInputs in;
  in.connected_with_client = connected_with_client;
  in.atc_mode = atc_mode_enabled_;
  in.client_source = connected_with_client ? reading(c->data_source()) : std::nullopt;
  in.shared_source = connected_with_client ? std::nullopt : reading(shared_data_source_);
  in.last_udp_time = shared_->last_udp_time;
  in.now = t;
  const gui::SimStatus s = gui::choose_sim_status(in);
  if (s.kind == gui::SimCase::fresh && !sim_connected_message_shown_) {
    add_status_message("Connected to simulator");
    sim_connected_message_shown_ = true;
  }
  if (s.kind == gui::SimCase::not_ready) sim_connected_message_shown_ = false;
  update_sim_status(s.green(), s.text());

  if (connected_with_client) {
    check_server_health();
    update_server_status_left(server_online(), flight_plan_note_.empty() ? health_status_
                                                                          : health_status_ + " \u2014 " + flight_plan_note_);
  } else {
    update_server_status_left(false, "Not connected");
  }
  update_flight_status(connected_with_client ? c : nullptr);
  if (connected_with_client) check_send_failures(c, t);
  share_own_fix(connected_with_client ? c->data_source() : shared_data_source_);
  QTimer::singleShot(options_.timing.status_update_interval_ms, this, [this] { update_status_loop(); });
}

namespace {

std::string clock_text(double epoch_s) {
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(epoch_s * 1000.0)).toString("HH:mm:ss").toStdString();
}

std::string whole(double v) {
  const std::string s = text::format_fixed(v, 0);
  return s == "-0" ? "0" : s;
}

}  // namespace

void TarvikClientGUI::update_flight_status(const std::shared_ptr<TarvikClient>& c) {
  const std::string none = "\u2014";
  const auto show = [](ElidedLabel* l, const std::string& t) { l->set_full_text(QString::fromStdString(t)); };
  if (!c) {
    for (auto* l : {flight_phase_label_, altitude_label_, ground_speed_label_, positions_label_, last_send_label_}) show(l, none);
    return;
  }
  const SendStatus s = c->send_status();
  show(flight_phase_label_, c->current_aircraft_status());
  show(altitude_label_, s.fix_altitude_ft ? whole(*s.fix_altitude_ft) + " ft" : none);
  show(ground_speed_label_, s.fix_ground_speed_kt ? whole(*s.fix_ground_speed_kt) + " kt" : none);
  show(positions_label_, std::to_string(s.messages_sent) + " sent, " + std::to_string(s.http_errors) + " failed");
  if (s.last_send_at <= 0) {
    show(last_send_label_, none);
  } else if (s.last_send_ok) {
    show(last_send_label_, "OK at " + clock_text(s.last_send_at));
  } else {
    show(last_send_label_, "failed at " + clock_text(s.last_send_at) + ": " + s.last_send_error);
  }
}

// Once per run of failures: the first failure after a success marks the run.
void TarvikClientGUI::check_send_failures(const std::shared_ptr<TarvikClient>& c, double t) {
  const SendStatus s = c->send_status();
  if (s.failing_since <= 0 || t - s.failing_since <= gui::SEND_FAILURE_ALERT_S) return;
  if (s.failing_since == failure_alerted_since_) return;
  failure_alerted_since_ = s.failing_since;
  add_status_message("Attention: positions have failed for 10 s");
  alert_user();
}

void TarvikClientGUI::on_feed_event(unsigned long long connection, FeedEvent event) {
  if (connection != connection_id_ || !is_connected() || disconnecting_) return;
  if (event == FeedEvent::silent) {
    add_status_message("feed silent \u2014 aircraft withdrawn from the server");
    add_status_message("Attention: the simulator feed is silent");
    alert_user();
  } else {
    add_status_message("feed back \u2014 sending again");
  }
}

void TarvikClientGUI::alert_user() {
  if (options_.alert) {
    options_.alert(window());
  } else {
    QApplication::alert(window(), 0);
  }
}

// The request runs on a worker and posts its result, so the event loop never waits on it.
void TarvikClientGUI::check_server_health() {
  const auto c = client();
  if (!is_connected() || !c) return;
  const double t = now();
  if (t - last_health_check_ < options_.timing.health_check_interval_ms / 1000.0) return;
  if (health_in_flight_) return;
  last_health_check_ = t;
  health_in_flight_ = true;
  const auto poster = poster_;
  const auto shared = shared_;
  const double timeout = options_.timing.request_timeout_s;
  workers_->start([c, poster, shared, timeout, this](const std::shared_ptr<StopState>& stop) {
    const HttpResult r = c->http_session().get(c->server_url() + "/api/health", {}, timeout, &stop->stop);
    if (r.cancelled()) {  // the window is closing
      poster->post([this] { health_in_flight_ = false; });
      return;
    }
    const gui::HealthOutcome h = gui::interpret_health(r);
    shared->server_online = h.online;
    poster->post([this, h] {
      health_in_flight_ = false;
      if (h.server_logs_in_response) add_status_message("ERROR: GET /api/health returned server logs in response!");
      health_status_ = h.status_text;
      // An answer that comes after the connection ended must not turn the indicator green.
      if (is_connected()) update_server_status_left(h.online, h.status_text);
    });
  });
}

void TarvikClientGUI::start_udp_monitor() {
  if (udp_monitor_running()) return;
  net::Socket socket;
  try {
    socket = net::open_udp_listener(static_cast<std::uint16_t>(options_.udp_monitor_port));
  } catch (const std::exception& e) {
    add_status_message(std::string("Warning: Could not start Aerofly UDP monitor: ") + e.what());
    return;
  }
  shared_->udp_monitor_running = true;
  auto waker = std::make_shared<net::Waker>();
  const auto shared = shared_;
  const auto clock = options_.clock;
  auto owned = std::make_shared<net::Socket>(std::move(socket));
  const auto state = workers_->start([shared, waker, owned, clock](const std::shared_ptr<StopState>& stop) {
    std::vector<char> buffer(4096);
    while (shared->udp_monitor_running && !stop->stop) {
      try {
        const net::Wait w = net::wait_readable(*owned, 1.0, waker.get());
        if (w == net::Wait::woken) break;
        if (w == net::Wait::timeout) continue;
        net::receive_datagram(*owned, buffer.data(), buffer.size());
        shared->last_udp_time = clock ? clock()
                                      : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      } catch (const net::SocketError&) {
        break;
      } catch (const std::exception&) {
        continue;
      }
    }
    owned->close();  // the owning thread closes its socket once, after its loop
  });
  // Stopping wakes the wait at once instead of after its time-out.
  udp_stop_ = [waker, state] {
    waker->signal();
    state->request();
  };
}

void TarvikClientGUI::stop_udp_monitor() {
  shared_->udp_monitor_running = false;
  if (udp_stop_) udp_stop_();
  udp_stop_ = nullptr;
}

void TarvikClientGUI::start_traffic_polling() {
  // A poller left running by an earlier connection (ended by a failure, not by Disconnect)
  // does not count: it ends at its next check.
  if (poll_ && poll_->running && poll_->connection == connection_id_) return;
  stop_traffic_polling();
  auto ps = std::make_shared<gui_detail::PollState>();
  ps->connection = connection_id_;
  poll_ = ps;
  const auto c = client();
  const auto shared = shared_;
  const auto poster = poster_;
  const auto own_icao = own_icao_;
  const bool atc = atc_mode_enabled_;
  const std::optional<double> atc_lat = atc_latitude_, atc_lon = atc_longitude_;
  const double interval = options_.timing.traffic_poll_interval_s;
  const double timeout = options_.timing.request_timeout_s;
  ps->stop = workers_->start([=, this](const std::shared_ptr<StopState>& stop) {
    // Only this connection counts: a poller whose connection ended stays silent.
    const auto alive = [&] { return ps->running && !stop->stop && shared->is_connected && c && shared->client() == c; };
    const auto say = [&](std::string line) {
      poster->post([this, ps, line = std::move(line)] {
        if (poll_ == ps) add_status_message(line);
      });
    };
    struct EndGuard {
      gui_detail::PollState& state;
      ~EndGuard() { state.running = false; }
    } end_guard{*ps};
    int counter = 0;
    std::optional<std::string> known_callsign;
    while (alive()) {
      double lat = 0.0, lon = 0.0;
      bool have_position = false;
      if (atc && atc_lat && atc_lon) {
        lat = *atc_lat;
        lon = *atc_lon;
        have_position = true;
      } else if (const auto ds = c->data_source()) {
        if (const auto fix = ds->get_latest_gps()) {
          lat = fix->latitude();
          lon = fix->longitude();
          have_position = true;
        }
      }
      if (counter == 0) {
        say(have_position ? (atc ? "Fetching callsign from server (using ATC position)..."
                                 : "Fetching callsign from server (using GPS position)...")
                          : "Fetching callsign from server (using test coordinates 0,0)...");
      }
      ++counter;
      if (counter == 1)
        say("Making traffic API request (lat=" + text::format_fixed(lat, 4) + ", lon=" + text::format_fixed(lon, 4) + ")");
      const std::string url = c->server_url() + "/api/traffic";
      // Cancelled at once when the poller is stopped.
      const HttpResult r = c->http_session().get(url, gui::traffic_query(lat, lon), timeout, &stop->stop);
      if (!alive()) return;
      std::optional<std::string> request_failure, other_failure;
      std::optional<std::string> own;
      bool found = false;
      if (!r.response) {
        request_failure = r.error;
      } else if (r.response->status >= 400) {
        request_failure = "HTTP " + std::to_string(r.response->status) + " for GET " + url;
      } else {
        nlohmann::json body;
        bool parsed = false;
        try {
          body = parse_json_bounded(r.response->body);
          parsed = true;
        } catch (const std::exception& e) {
          const std::string preview = text::first_chars(r.response->body, 500);
          if (contains(preview, "INFO:") || contains(preview, "HTTP")) {
            say(std::string("ERROR: GET /api/traffic returned unexpected data. contact developer at ") + build::SUPPORT_EMAIL +
                " with the following information:");
            say(" - Response preview: " + text::first_chars(r.response->body, 200));
          }
          request_failure = e.what();
        }
        if (parsed) {
          try {
            own = gui::find_own_callsign(body, own_icao);
            found = own.has_value();
          } catch (const std::exception& e) {
            other_failure = e.what();
          }
        }
      }
      if (found) {
        if (!own->empty() && own != known_callsign) {
          known_callsign = own;
          ps->running = false;
          const std::string cs = *own;
          poster->post([this, ps, cs] {
            if (poll_ != ps || !is_connected()) return;
            server_callsign_ = cs;
            update_callsign_display();
            add_status_message("Callsign from server: " + cs);
            add_status_message("Traffic polling stopped (callsign retrieved)");
          });
          return;
        }
      } else if (request_failure) {
        if (counter < 3) say("Traffic API error: " + text::first_chars(*request_failure, 100));
      } else if (other_failure) {
        if (counter < 3) say("Unexpected error in traffic polling: " + text::first_chars(*other_failure, 100));
      } else if (counter <= 3) {
        say("Traffic query successful but own aircraft not found yet (poll #" + std::to_string(counter) + ")");
      }
      if (stop->pause(interval)) return;
    }
  });
  add_status_message("Traffic polling started (will fetch callsign from server)");
}

void TarvikClientGUI::stop_traffic_polling() {
  if (!poll_) return;
  poll_->running = false;
  if (poll_->stop) poll_->stop->request();
}

}  // namespace tarvik
