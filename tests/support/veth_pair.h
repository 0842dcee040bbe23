// Two network namespaces joined by a veth pair, for tests that send real datagrams between two
// hosts of one /24 network. Needs root and iproute2.
#pragma once

#include <string>

namespace corvane::testing {

// Namespace a holds <network>.1/24 and b <network>.2/24 (`network` as "10.77.0"), each end with
// the network's broadcast address and a multicast route, and lo up in both. The constructor
// returns once both ends pass traffic: a link just set up drops whatever is sent on it until the
// kernel has activated it, which on a loaded machine takes a while. Everything made is removed
// at destruction, also after a failed setup.
class VethPair {
 public:
  // `tag`: a few letters naming the namespaces in `ip netns` (the process id is added).
  VethPair(const std::string& tag, const std::string& network);
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  // "" when the pair is up, else the step that failed.
  const std::string& error() const { return error_; }
  // The namespaces' files, for Enter.
  int a() const { return fd_a_; }
  int b() const { return fd_b_; }

  // Moves the calling thread (only it) into the namespace `ns` (a() or b()).
  static bool Enter(int ns);

 private:
  std::string Setup(const std::string& network);

  std::string a_, b_;
  bool made_a_ = false, made_b_ = false;
  int fd_a_ = -1, fd_b_ = -1;
  std::string error_;
};

}  // namespace corvane::testing
