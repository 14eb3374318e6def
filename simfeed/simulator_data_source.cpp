#include "simulator_data_source.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "net.h"
#include "repeat_collapser.h"
#include "repeat_limiter.h"
#include "text_utils.h"

namespace tarvik {

void write_console_line(const std::string& line) {
  // One write per line, so lines of different threads never mix.
  std::string out = line;
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Everything the receive thread touches. Shared, so a thread that outlives its join (and is
// detached) keeps it alive.
struct SimulatorDataSource::Core {
  explicit Core(const Options& o)
      : options(o),
        console(o.console ? o.console : Console(write_console_line), o.timing.repeat_window_s),
        bad_input([this](const std::string& line) { console.print(line); },
                  {.lines_per_window = o.timing.bad_datagram_lines, .window_s = o.timing.bad_datagram_window_s}),
        fswidget_ip(o.fswidget_ip) {}

  const Options options;
  // A bad datagram at the simulator's rate, or a refused connect in an outage, would otherwise
  // print a line each time.
  RepeatCollapser console;
  // Garbage on the port names a different byte in every line: limited by kind and sender.
  RepeatLimiter bad_input;
  std::atomic<bool> running{false};

  mutable std::mutex config_mutex;  // guards fswidget_ip and detected_ip: written by start, read by any
  std::string fswidget_ip;
  std::optional<std::string> detected_ip;

  mutable std::mutex fix_mutex;  // guards the three below: written by the receive thread, read by any
  std::optional<GPSData> latest_gps;
  double last_gps_time = 0.0;
  long long messages_received = 0;

  std::mutex callback_mutex;  // guards on_gps_update: set by the owner, called on the receive thread
  GpsCallback on_gps_update;

  // Held while the listeners run, so a removal waits out a call under way.
  std::mutex listeners_mutex;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners;  // guarded by listeners_mutex
  std::uint64_t next_listener = 1;                                          // guarded by listeners_mutex

  double now() const {
    if (options.clock) return options.clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  void print(const std::string& line) { console.print(line); }

  void store_fix(GPSData fix) {
    {
      const std::lock_guard lock(fix_mutex);
      latest_gps = fix;
      last_gps_time = now();
      ++messages_received;
    }
    {
      const std::lock_guard lock(listeners_mutex);
      for (const auto& [id, listener] : listeners) listener();
    }
    GpsCallback callback;
    {
      const std::lock_guard lock(callback_mutex);
      callback = on_gps_update;
    }
    if (!callback) return;
    try {
      callback(fix);
    } catch (const std::exception& e) {
      print(std::string("Error in GPS update callback: ") + e.what());
    } catch (...) {
      print("Error in GPS update callback: unknown error");
    }
  }
};

// One per start, so a thread left over from an earlier start never runs on into a new one.
struct SimulatorDataSource::StopState {
  net::Waker waker;

  void request_stop() noexcept { waker.signal(); }
  bool stop_requested() const noexcept { return waker.signalled(); }
};

namespace {

using Core = SimulatorDataSource::Core;
using StopState = SimulatorDataSource::StopState;

constexpr std::size_t MAX_DATAGRAM = 1024;
constexpr std::size_t MAX_REPLY = 100;  // a reply is cut after its 101st byte

void udp_loop(Core& core, StopState& stop, const net::Socket& sock) {
  std::vector<char> buffer(65536);
  const double wait_s = core.options.timing.udp_receive_timeout_s;
  while (!stop.stop_requested()) {
    core.bad_input.flush_due();
    core.console.flush_due();
    // What failed, and from whom: the key of the line's limit.
    const char* kind = "receive";
    std::string sender;
    try {
      const net::Wait w = net::wait_readable(sock, wait_s, &stop.waker);
      if (w == net::Wait::woken) break;
      if (w == net::Wait::timeout) continue;
      net::Datagram d = net::receive_datagram(sock, buffer.data(), buffer.size());
      sender = std::move(d.sender);
      kind = "size";
      if (d.size > MAX_DATAGRAM)
        throw std::runtime_error("datagram of " + std::to_string(d.size) + " bytes exceeds the " +
                                 std::to_string(MAX_DATAGRAM) + "-byte buffer");
      const std::string_view message(buffer.data(), d.size);
      kind = "utf8";
      if (const auto bad = text::find_utf8_error(message)) throw std::runtime_error(bad->message());
      // The simulator's other messages (attitude, traffic) are not for us.
      if (!message.starts_with("XGPS")) continue;
      kind = "parse";
      if (auto fix = parse_udp_gps_data(message)) core.store_fix(std::move(*fix));
    } catch (const std::exception& e) {
      if (stop.stop_requested()) continue;
      const std::string line = std::string("Error receiving UDP data: ") + e.what();
      const bool datagram = std::string_view(kind) != "receive";
      core.bad_input.print(std::string(kind) + " " + sender, line, datagram ? "bad datagrams" : "receive errors");
    }
  }
}

// The peer ended the connection, or a reset or refusal: reconnect.
class ConnectionLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The stream's bytes that the cycle has received but not yet handed out. One receive takes a
// whole reply; bytes behind it (a server that sent more) start the next reply, just as a reader
// of single bytes would find them.
class ReplyBuffer {
 public:
  explicit ReplyBuffer(const net::Socket& sock) : sock_(sock) { reply_.reserve(MAX_REPLY + 1); }

  // A whole reply is here: up to and including a line feed, or 101 bytes.
  bool complete() const noexcept { return reply_length() != 0; }
  // Takes what is waiting, without blocking; false when nothing was. Throws ConnectionLost at
  // the end of the stream.
  bool fill() {
    const net::Received r = net::receive_waiting(sock_, buf_.data() + len_, buf_.size() - len_);
    if (r.would_block) return false;
    if (r.size == 0) throw ConnectionLost("Connection closed by server");
    len_ += r.size;
    if (r.arrived_unix_s) arrived_unix_s_ = r.arrived_unix_s;
    return true;
  }
  // Hands out the reply (complete() first); valid until the next call.
  const std::string& take() {
    const std::size_t n = reply_length();
    reply_.assign(buf_.data(), n);
    std::memmove(buf_.data(), buf_.data() + n, len_ - n);
    len_ -= n;
    return reply_;
  }
  // Nothing within the time-out: what came of this reply is dropped.
  void drop() noexcept { len_ = 0; }
  // When the system says the last bytes arrived (seconds since the epoch), once; else absent.
  std::optional<double> take_arrival() noexcept { return std::exchange(arrived_unix_s_, std::nullopt); }

 private:
  std::size_t reply_length() const noexcept {
    const std::size_t head = std::min(len_, MAX_REPLY + 1);
    if (const void* lf = std::memchr(buf_.data(), '\n', head))
      return static_cast<std::size_t>(static_cast<const char*>(lf) - buf_.data()) + 1;
    return len_ > MAX_REPLY ? MAX_REPLY + 1 : 0;
  }

  const net::Socket& sock_;
  std::array<char, 1024> buf_{};  // never full while incomplete: an incomplete reply is < 101 bytes
  std::size_t len_ = 0;
  std::string reply_;
  std::optional<double> arrived_unix_s_;
};

// How a connection's request and reply cycle ended.
struct CycleEnd {
  bool stopped = false;
  bool had_fix = false;   // a reply gave a fix: the server speaks the protocol
  std::string error;      // the line that tells why it ended; empty on a stop
};

using SteadyClock = std::chrono::steady_clock;
double steady_s() { return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count(); }
double unix_s() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// A reply is read when the pause after it ends, so a request costs one wake-up rather than two
// (the reply, then the pause). That makes each fix the pause older, so only a short pause is
// waited out this way, and only where the system tells when the reply arrived: the pause runs
// from then, and a reply read late must not shorten it.
constexpr double MAX_DEFERRED_PAUSE_S = 0.25;
// How far apart two readings of the steady and the system clock may put one moment.
constexpr double CLOCK_READING_SLACK_S = 0.001;
// Added to the learnt reply time, for the wake-up's own lateness.
constexpr double REPLY_TIME_MARGIN_S = 0.0005;

// Request and reply until the connection fails or the source stops. The rhythm is the
// protocol's: a request, its reply, the pause, the next request.
CycleEnd fswidget_cycle(Core& core, StopState& stop, const net::Socket& sock) {
  const auto& timing = core.options.timing;
  CycleEnd end;
  const auto ended = [&](std::string line) {
    end.stopped = stop.stop_requested();
    if (!end.stopped) end.error = std::move(line);
    return end;
  };
  ReplyBuffer buffer(sock);
  const bool stamped = net::enable_arrival_times(sock);
  const double pause = std::max(0.0, timing.request_interval_s);
  // The server's time to answer, from the last few replies: high enough that the usual reply is
  // in when the deferred read comes, yet a rare slow one (which then costs a wake-up of its own)
  // does not hold back the reads after it.
  std::array<double, 8> reply_times{};
  std::size_t measured = 0;
  std::optional<double> reply_time_s;
  while (!stop.stop_requested()) {
    core.console.flush_due();
    try {
      const net::Wait sent = net::send_all(sock, FSWIDGET_REQUEST, timing.io_timeout_s, &stop.waker);
      if (sent == net::Wait::woken) break;
      if (sent == net::Wait::timeout) continue;
      const double sent_at = steady_s();
      std::optional<double> arrived_at;  // steady seconds
      bool waited = false;               // the reply was waited for as it came
      if (stamped && !buffer.complete() && reply_time_s && pause <= MAX_DEFERRED_PAUSE_S) {
        const double wake_at = std::min(sent_at + *reply_time_s + REPLY_TIME_MARGIN_S + pause, sent_at + timing.io_timeout_s);
        if (net::sleep_unless_woken(wake_at - steady_s(), &stop.waker)) break;
        buffer.fill();
      }
      // Waited for as it comes: the first reply of a connection, every one where the system
      // does not stamp arrivals, a late one.
      bool timed_out = false;
      double wait_s = std::max(0.0, sent_at + timing.io_timeout_s - steady_s());
      while (!buffer.complete()) {
        const net::Wait w = net::wait_readable(sock, wait_s, &stop.waker);
        if (w == net::Wait::woken) return ended({});
        if (w == net::Wait::timeout) {
          timed_out = true;
          break;
        }
        if (buffer.fill()) {
          waited = true;
          arrived_at = steady_s();
        }
        wait_s = timing.io_timeout_s;
      }
      // Nothing within the time-out: drop what came and ask again at once.
      if (timed_out) {
        buffer.drop();
        continue;
      }
      if (const auto stamp = buffer.take_arrival(); stamp && stamped && !waited) {
        arrived_at = steady_s() - std::max(0.0, unix_s() - *stamp);
        // Read across two clocks, a reply that came at once can seem a few microseconds older
        // than its request; one older than that was here before it (bytes behind an earlier reply).
        if (*arrived_at < sent_at && *arrived_at > sent_at - CLOCK_READING_SLACK_S) arrived_at = sent_at;
      }
      if (arrived_at && *arrived_at >= sent_at) {
        reply_times[measured++ % reply_times.size()] = *arrived_at - sent_at;
        std::array<double, 8> sorted = reply_times;
        const std::size_t count = std::min(measured, sorted.size());
        std::sort(sorted.begin(), sorted.begin() + static_cast<long>(count));
        reply_time_s = sorted[(count * 3) / 4 - (count >= 4 ? 1 : 0)];
      } else {
        // Already here when the request went (bytes behind an earlier reply), or not stamped:
        // the pause runs from now, never shorter.
        arrived_at = steady_s();
      }
      const std::string& reply = buffer.take();
      if (const auto bad = text::find_utf8_error(reply)) throw std::runtime_error(bad->message());
      if (auto fix = parse_fswidget_data(text::trim(reply))) {
        end.had_fix = true;
        core.store_fix(std::move(*fix));
      }
      // The pause runs from the reply's arrival; a deferred read has mostly waited it out.
      const double left = *arrived_at + pause - steady_s();
      if (left > 0 && net::sleep_unless_woken(left, &stop.waker)) break;
    } catch (const ConnectionLost& e) {
      return ended(std::string("FSWidget connection error: ") + e.what());
    } catch (const net::SocketError& e) {
      return ended(std::string(e.is_connection_error() ? "FSWidget connection error: " : "Error processing FSWidget data: ") + e.what());
    } catch (const std::exception& e) {
      return ended(std::string("Error processing FSWidget data: ") + e.what());
    }
  }
  end.stopped = true;
  return end;
}

void fswidget_loop(Core& core, StopState& stop) {
  const auto& timing = core.options.timing;
  std::string host;
  {
    const std::lock_guard lock(core.config_mutex);
    host = core.fswidget_ip;
  }
  const auto port = static_cast<std::uint16_t>(core.options.fswidget_port);
  double delay = timing.reconnect_delay_s;
  const auto retrying = [&] { return ", retrying in " + text::format_fixed(delay, 1) + "s..."; };
  const auto back_off = [&](const std::string& line) {
    if (stop.stop_requested()) return false;
    core.print(line);
    if (net::sleep_unless_woken(delay, &stop.waker)) return false;
    delay = std::min(delay * 2.0, timing.max_reconnect_delay_s);
    return true;
  };
  while (!stop.stop_requested()) {
    core.console.flush_due();
    try {
      std::optional<net::Socket> sock;
      try {
        sock = net::connect_tcp(host, port, timing.connect_timeout_s, &stop.waker);
      } catch (const net::SocketError& e) {
        if (!back_off(std::string("FSWidget connection failed: ") + e.what() + retrying())) break;
        continue;
      }
      if (!sock) break;
      const CycleEnd end = fswidget_cycle(core, stop, *sock);
      if (end.stopped) break;
      if (end.had_fix) {
        // A lost connection that had served fixes is retried at once, with the delay reset.
        delay = timing.reconnect_delay_s;
        core.print(end.error);
        continue;
      }
      // Ended before its first fix (a server that accepts and closes at once): a failed
      // connect, or it would be retried thousands of times a second.
      if (!back_off(end.error + retrying())) break;
    } catch (const std::exception& e) {
      if (!back_off(std::string("Unexpected error in FSWidget receive loop: ") + e.what())) break;
    }
  }
}

}  // namespace

SimulatorDataSource::SimulatorDataSource(Options options)
    : options_(std::move(options)), core_(std::make_shared<Core>(options_)) {}

SimulatorDataSource::SimulatorDataSource(DataSourceType source_type, int udp_port, std::string fswidget_ip,
                                         int fswidget_port, bool auto_detect)
    : SimulatorDataSource(Options{.source_type = source_type,
                                  .udp_port = udp_port,
                                  .fswidget_ip = std::move(fswidget_ip),
                                  .fswidget_port = fswidget_port,
                                  .auto_detect = auto_detect}) {}

SimulatorDataSource::~SimulatorDataSource() { stop(); }

void SimulatorDataSource::start() {
  std::shared_ptr<StopState> stop_state;
  {
    const std::lock_guard lock(lifecycle_mutex_);
    if (current_stop_ && !current_stop_->stop_requested()) return;  // running, or starting on another thread
    stop_state = std::make_shared<StopState>();
    current_stop_ = stop_state;
  }

  if (options_.auto_detect) {
    DiscoveryEnv env = options_.discovery;
    env.stop = &stop_state->waker;
    if (options_.source_type == DataSourceType::FSWIDGET) {
      const auto found = discover_fswidget_ip(0.2, env);
      {
        const std::lock_guard lock(core_->config_mutex);
        core_->fswidget_ip = found.value_or("localhost");
        if (found) core_->detected_ip = found;
      }
      core_->print(found ? "Auto-detected FSWidget at: " + *found
                         : "Warning: Could not auto-detect FSWidget, using default: localhost");
    } else {
      const auto found = discover_udp_ip(options_.udp_port, 0.2, 2.0, env);
      if (found) {
        const std::lock_guard lock(core_->config_mutex);
        core_->detected_ip = found;
      }
      // Only informative: the source listens on all interfaces and takes any sender.
      core_->print(found ? "Auto-detected UDP simulator at: " + *found
                         : "Warning: Could not auto-detect UDP simulator, will listen on all interfaces");
    }
  }

  const std::lock_guard lock(lifecycle_mutex_);
  if (stop_state->stop_requested()) return;  // stopped while discovering
  net::Socket sock;
  if (options_.source_type == DataSourceType::UDP) {
    try {
      sock = net::open_udp_listener(static_cast<std::uint16_t>(options_.udp_port));
    } catch (...) {
      stop_state->request_stop();
      throw;
    }
  }
  core_->running = true;
  thread_ = BoundedThread([core = core_, stop_state, sock = std::move(sock)]() mutable {
    try {
      if (core->options.source_type == DataSourceType::UDP) {
        udp_loop(*core, *stop_state, sock);
      } else {
        fswidget_loop(*core, *stop_state);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "simulator receive thread ended: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "simulator receive thread ended by an unknown error\n");
    }
    core->bad_input.flush();  // no count is left behind
    core->console.flush();
    sock.close();  // the owning thread closes its socket, exactly once
  });
}

void SimulatorDataSource::stop() {
  std::shared_ptr<StopState> stop_state;
  BoundedThread thread;
  {
    const std::lock_guard lock(lifecycle_mutex_);
    core_->running = false;
    stop_state = current_stop_;
    thread = std::move(thread_);
  }
  if (stop_state) stop_state->request_stop();
  // A late thread ends at its next look at its stop state; it owns what it touches.
  if (!thread.join_for(options_.timing.join_timeout_s)) thread.detach();
}

std::optional<GPSData> SimulatorDataSource::get_latest_gps() const {
  const std::lock_guard lock(core_->fix_mutex);
  return core_->latest_gps;
}

bool SimulatorDataSource::is_receiving_data(double timeout_seconds) const {
  double last = 0.0;
  {
    const std::lock_guard lock(core_->fix_mutex);
    if (!core_->latest_gps) return false;
    last = core_->last_gps_time;
  }
  return core_->now() - last < timeout_seconds;
}

bool SimulatorDataSource::running() const noexcept { return core_->running.load(); }

std::string SimulatorDataSource::fswidget_ip() const {
  const std::lock_guard lock(core_->config_mutex);
  return core_->fswidget_ip;
}

std::optional<std::string> SimulatorDataSource::detected_ip() const {
  const std::lock_guard lock(core_->config_mutex);
  return core_->detected_ip;
}

double SimulatorDataSource::last_gps_time() const {
  const std::lock_guard lock(core_->fix_mutex);
  return core_->last_gps_time;
}

long long SimulatorDataSource::messages_received() const {
  const std::lock_guard lock(core_->fix_mutex);
  return core_->messages_received;
}

std::uint64_t SimulatorDataSource::add_fix_listener(std::function<void()> listener) {
  const std::lock_guard lock(core_->listeners_mutex);
  const std::uint64_t id = core_->next_listener++;
  core_->listeners.emplace_back(id, std::move(listener));
  return id;
}

void SimulatorDataSource::remove_fix_listener(std::uint64_t id) {
  const std::lock_guard lock(core_->listeners_mutex);
  std::erase_if(core_->listeners, [id](const auto& entry) { return entry.first == id; });
}

void SimulatorDataSource::set_on_gps_update(GpsCallback callback) {
  const std::lock_guard lock(core_->callback_mutex);
  core_->on_gps_update = std::move(callback);
}

}  // namespace tarvik
