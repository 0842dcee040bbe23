#include "support/veth_pair.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/process.h"

namespace corvane::testing {
namespace {

// Runs `ip` with `args`; true on exit code 0. `output`, when given, receives what it printed.
bool Ip(std::vector<std::string> args, std::string* output = nullptr) {
  args.insert(args.begin(), "ip");
  std::string ignored;
  SpawnOptions options;
  options.working_folder = "/";  // the program's folder may be a test's, removed before us
  options.wait = true;
  options.output = output != nullptr ? output : &ignored;
  const SpawnResult r = SpawnArgv(args, options);
  return r.started && r.exit_code == 0;
}

// True once the kernel has activated the link `dev` of namespace `ns`: operational state up and
// a queueing discipline attached (until then the link has "noop", which drops every packet).
bool Activated(const std::string& ns, const std::string& dev) {
  std::string line;
  return Ip({"-n", ns, "-o", "link", "show", "dev", dev}, &line) &&
         line.find(" state UP ") != std::string::npos &&
         line.find(" qdisc noop ") == std::string::npos;
}

}  // namespace

VethPair::VethPair(const std::string& tag, const std::string& network) {
  const std::string name = tag + std::to_string(getpid());
  a_ = name + "a";
  b_ = name + "b";
  error_ = Setup(network);
}

VethPair::~VethPair() {
  if (fd_a_ >= 0) close(fd_a_);
  if (fd_b_ >= 0) close(fd_b_);
  // Removing a namespace removes the veth end inside it, and with it the pair.
  if (made_a_) Ip({"netns", "del", a_});
  if (made_b_) Ip({"netns", "del", b_});
}

bool VethPair::Enter(int ns) { return setns(ns, CLONE_NEWNET) == 0; }

std::string VethPair::Setup(const std::string& network) {
  if (!Ip({"netns", "add", a_})) return "ip netns add failed (root and iproute2 needed)";
  made_a_ = true;
  if (!Ip({"netns", "add", b_})) return "ip netns add failed";
  made_b_ = true;
  // Made in namespace a, its peer moved to b: nothing is left outside if a step fails.
  if (!Ip({"-n", a_, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"}) ||
      !Ip({"-n", a_, "link", "set", "veth1", "netns", b_})) {
    return "veth pair cannot be made";
  }
  const std::tuple<std::string, const char*, std::string> ends[] = {
      {a_, "veth0", network + ".1/24"}, {b_, "veth1", network + ".2/24"}};
  for (const auto& [ns, dev, address] : ends) {
    if (!Ip({"-n", ns, "addr", "add", address, "brd", "+", "dev", dev}) ||
        !Ip({"-n", ns, "link", "set", dev, "up"}) || !Ip({"-n", ns, "link", "set", "lo", "up"}) ||
        !Ip({"-n", ns, "route", "add", "224.0.0.0/4", "dev", dev})) {
      return "veth addresses or routes cannot be set";
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!Activated(a_, "veth0") || !Activated(b_, "veth1")) {
    if (std::chrono::steady_clock::now() > deadline) return "the veth pair did not come up";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fd_a_ = open(("/run/netns/" + a_).c_str(), O_RDONLY | O_CLOEXEC);
  fd_b_ = open(("/run/netns/" + b_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_a_ < 0 || fd_b_ < 0) return "namespace files cannot be opened";
  return "";
}

}  // namespace corvane::testing
