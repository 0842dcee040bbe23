// vaz-standin (the cloud stand-in) as a child process of a test or a benchmark: started with
// `--data <folder> --port 0` and the caller's arguments, its first line on stdout describes it
// (port, CA file, domain, ...). SIGTERM and a wait at the end.
#pragma once

#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace corvane::testing {

class StandinProcess {
 public:
  StandinProcess() = default;
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;
  ~StandinProcess() { Stop(); }

  // Runs `program` and waits (up to 180 s: making and hashing big content takes a while on a
  // loaded machine) for its first line; false with `error` when it does not describe itself.
  bool Start(const std::filesystem::path& program, const std::filesystem::path& data,
             const std::vector<std::string>& extra, std::string* error) {
    std::vector<std::string> args = {program.string(), "--data", data.string(), "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      *error = "pipe";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      *error = "cannot run " + args[0];
      return false;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[65536];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    line = line.substr(0, line.find('\n'));
    Json::Value parsed;
    std::string why;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(line.data(), line.data() + line.size(), &parsed, &why) ||
        !parsed.isObject() || !parsed["port"].isIntegral()) {
      *error = "the stand-in's first line: " + line;
      return false;
    }
    describe_ = parsed;
    port_ = describe_["port"].asInt();
    return true;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  int port() const { return port_; }
  int pid() const { return pid_; }
  std::string ca() const { return describe_["ca"].asString(); }
  std::string domain() const { return describe_["domain"].asString(); }
  // The first line as JSON (null until a start succeeded).
  const Json::Value& describe() const { return describe_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  Json::Value describe_;
};

}  // namespace corvane::testing
