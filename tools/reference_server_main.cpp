// The local reference server: the multiplayer server's API on 127.0.0.1, for trying the suite.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "path_text.h"
#include "reference_server.h"
#include "text_utils.h"
#include "tool_args.h"

namespace {
volatile std::sig_atomic_t quit = 0;
}

int main(int argc, char** argv) {
  using namespace tarvik::tools;
  const Args args(argc, argv,
                  {{"port", std::to_string(DEFAULT_REFERENCE_PORT)},
                   {"key", DEMO_API_KEY},
                   {"keys-file", ""},
                   {"latest-version", "3.1.1"},
                   {"download-url", "https://www.tarvik.example/download"},
                   {"expiry", "30"},
                   {"map-data", tarvik::path_utf8(default_map_data_file())}},
                  "usage: tarvik_reference_server [--port N (0: any)] [--key KEY[,KEY...] (may be repeated)] [--keys-file FILE (one key a line)]\n"
                  "       [--latest-version V] [--download-url URL] [--expiry SECONDS] [--map-data FILE (the page's coastlines)]\n");
  ReferenceServer::Options o;
  o.port = static_cast<std::uint16_t>(args.number("port"));
  o.api_keys.clear();
  for (const auto& key : args.list("key"))
    if (const auto trimmed = tarvik::text::trim(key); !trimmed.empty()) o.api_keys.insert(std::string(trimmed));
  if (!args.text("keys-file").empty()) {
    std::ifstream in(args.text("keys-file"));
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", args.text("keys-file").c_str());
      return 2;
    }
    o.api_keys.clear();
    for (std::string line; std::getline(in, line);)
      if (const auto key = tarvik::text::trim(line); !key.empty() && !key.starts_with("#")) o.api_keys.insert(std::string(key));
  }
  o.latest_version = args.text("latest-version");
  o.download_url = args.text("download-url");
  o.expiry_s = args.number("expiry");
  o.map_data_file = tarvik::path_from_utf8(args.text("map-data"));
  ReferenceServer server(o);
  try {
    server.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%u (%zu API key%s)\n", server.port(), o.api_keys.size(), o.api_keys.size() == 1 ? "" : "s");
  // After the first line, which tells the port.
  if (!server.map_data_problem().empty()) std::printf("the page has no coastlines: %s\n", server.map_data_problem().c_str());
  std::fflush(stdout);
  std::signal(SIGINT, [](int) { quit = 1; });
  std::signal(SIGTERM, [](int) { quit = 1; });
  while (!quit) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.stop();
  return 0;
}
