// The least an uplink can do, for bench_uplink to show the floor under our client's figures:
// a thread that asks the FSWidget server for a position every 0.1 s (send, sleep, read), and a
// loop that PUTs the newest one once a second with a plain libcurl easy handle. No staleness,
// no withdrawal, no flight log, no stop that is quick: only the system calls and the libraries
// every uplink on this protocol has to pay for.
//
//   uplink_floor SERVER_PORT FSWIDGET_PORT SECONDS
//
// Prints "started" and "stopped" and then waits for its standard input to close, as
// uplink_driver does.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: uplink_floor SERVER_PORT FSWIDGET_PORT SECONDS\n");
    return 2;
  }
  const int fswidget_port = std::atoi(argv[2]);
  const double duration_s = std::atof(argv[3]);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::mutex lock;
  std::string latest;  // the newest reply's first field, the latitude
  std::atomic<bool> running{true};
  std::thread feed([&] {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(fswidget_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[1024];
    while (running) {
      send(s, "req_gmap_dat\n", 13, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const ssize_t n = recv(s, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) continue;
      const std::string reply(buf, static_cast<std::size_t>(n));
      const std::lock_guard<std::mutex> hold(lock);
      latest = reply.substr(0, reply.find('|'));
    }
    close(s);
  });

  CURL* curl = curl_easy_init();
  const std::string url = std::string("http://127.0.0.1:") + argv[1] + "/api/position";
  curl_slist* headers = curl_slist_append(nullptr, "X-API-Key: bench-key");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  std::printf("started\n");
  std::fflush(stdout);

  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::duration<double>(duration_s);
  auto next = clock::now() + std::chrono::seconds(1);
  while (clock::now() < end) {
    std::this_thread::sleep_until(next);
    next += std::chrono::seconds(1);
    std::string latitude;
    {
      const std::lock_guard<std::mutex> hold(lock);
      latitude = latest;
    }
    if (latitude.empty()) continue;
    const std::string body = "{\"latitude\":" + latitude +
                             ",\"longitude\":11.34,\"altitude\":5000,\"track\":90,\"ground_speed\":120,"
                             "\"vertical_speed\":0,\"timestamp\":0,\"squawk_code\":\"0000\"}";
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_perform(curl);
  }
  running = false;
  feed.join();
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  std::printf("stopped\n");
  std::fflush(stdout);
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
  }
  return 0;
}
