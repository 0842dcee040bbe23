// vaz-standin --data DIR [--port N] [--domain D] [--scenario FILE] [--bind ADDR] [--engine LIB]
//              [--games N] [--big-game MB] [--list-only N] [--seed-kb N]
// Plays the cloud game centre on one HTTPS port until SIGTERM or SIGINT. Its first line on
// standard output is one JSON object (port, domain, ca, cafés, games, seeding) for the caller.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "standin/standin.h"
#include "standin/text_util.h"

namespace {

int Usage(const char* problem) {
  std::fprintf(stderr,
               "vaz-standin: %s\nusage: vaz-standin --data DIR [--port N] [--domain D] "
               "[--scenario FILE] [--bind ADDR] [--engine LIB]\n"
               "       [--games N] [--big-game MB] [--list-only N] [--seed-kb N]\n",
               problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::standin::StandinOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage(("missing value after " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--data") {
      options.data = value;
    } else if (arg == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return Usage("bad --port");
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--domain") {
      options.domain = value;
    } else if (arg == "--scenario") {
      options.scenario = value;
    } else if (arg == "--bind") {
      options.bind_address = value;
    } else if (arg == "--engine") {
      options.engine_library = value;
    } else if (arg == "--games" || arg == "--big-game" || arg == "--list-only" ||
               arg == "--seed-kb") {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || n < 0 || n > 100000) return Usage(("bad " + arg).c_str());
      int count = static_cast<int>(n);
      if (arg == "--games") options.generated_games = count;
      if (arg == "--big-game") options.big_game_mb = count;
      if (arg == "--list-only") options.list_only_packages = count;
      if (arg == "--seed-kb") options.seed_upload_kb = count;
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  if (options.data.empty()) return Usage("--data is required");

  // Signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  corvane::standin::CStandin standin(options);
  std::string error;
  if (!standin.Start(&error)) {
    Json::Value failure;
    failure["error"] = error;
    std::cout << corvane::standin::JsonText(failure) << std::endl;
    std::fprintf(stderr, "vaz-standin: %s\n", error.c_str());
    return 1;
  }
  std::cout << corvane::standin::JsonText(standin.Describe()) << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  standin.Stop();
  return 0;
}
