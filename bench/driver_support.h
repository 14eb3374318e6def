// What the window drivers share: stepping the event loop, result lines on standard output, the
// bench's word on standard input, and the heartbeat that shows how long the event loop stalls.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace tarvik::bench {

template <typename Done>
bool run_until(Done done, int timeout_ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

// One result line, flushed at once: the bench reads it while we run on.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

inline bool line_waiting() {
  pollfd p{0, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

inline void read_line() {
  for (char c = 0; read(0, &c, 1) == 1 && c != '\n';) {
  }
}

inline void wait_for_eof() {
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
}

// How much later than due a 10 ms timer fires while the window works.
class Heartbeat {
 public:
  Heartbeat() {
    clock_.start();
    last_ = clock_.elapsed();
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      const qint64 now = clock_.elapsed();
      gaps_.push_back(static_cast<double>(now - last_) - 10.0);
      last_ = now;
    });
    timer_.start(10);
  }
  // "MEDIAN P99 MAX SAMPLES"
  std::string figures() {
    timer_.stop();
    std::vector<double> g = gaps_;
    if (g.empty()) g.push_back(0);
    std::sort(g.begin(), g.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f %zu", g[g.size() / 2], g[g.size() * 99 / 100], g.back(), g.size());
    return text;
  }

 private:
  QElapsedTimer clock_;
  qint64 last_ = 0;
  QTimer timer_;
  std::vector<double> gaps_;
};

// SECONDS of heartbeat, then its "heartbeat MEDIAN P99 MAX SAMPLES" line.
inline void heartbeat_for(double seconds) {
  Heartbeat beat;
  run_until([] { return false; }, static_cast<int>(seconds * 1000));
  say("heartbeat %s", beat.figures().c_str());
}

}  // namespace tarvik::bench
