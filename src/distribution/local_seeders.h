// CLocalSeeders: the game server's own seeding games listed in its in-process tracker at once,
// under the server's LAN addresses and the main engine instance's listen port, as the engine's
// announce from those addresses would list them. A café PC that asks the café's tracker for a
// game finds the server as soon as the game seeds, without waiting for the engine to announce
// each of thousands of games in turn after a start.
//
// Loopback addresses are never listed: the tracker hands them only to loopback announcers, and
// the engine's own announce from 127.0.0.1 covers those. The peer id is left empty, as a tracker
// entry without one is taken by every client (the engine's real id is its own per torrent).
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvane {

class CTrackerTable;

class CLocalSeeders {
 public:
  // `table` must outlive the object.
  explicit CLocalSeeders(CTrackerTable& table) : table_(table) {}
  CLocalSeeders(const CLocalSeeders&) = delete;
  CLocalSeeders& operator=(const CLocalSeeders&) = delete;

  // The addresses games are listed under (loopback ones are left out); the games listed so far
  // move to them.
  void SetAddresses(const std::vector<std::string>& addresses);
  // The main instance's listen port (0: none yet, nothing is listed); the games move to it.
  void SetPort(int port);
  // Lists the game whose info-hash is `info_hash` (the 20 bytes); again: nothing new.
  void Add(const std::string& info_hash);
  void Remove(const std::string& info_hash);
  // Takes every game off the table (the server stops).
  void Clear();
  size_t Count() const;

 private:
  void ListLocked(const std::string& info_hash);    // needs mu_
  void UnlistLocked(const std::string& info_hash);  // needs mu_

  CTrackerTable& table_;
  mutable std::mutex mu_;
  std::set<std::string> games_;         // guarded by mu_: info-hashes listed
  std::vector<std::string> addresses_;  // guarded by mu_
  int port_ = 0;                        // guarded by mu_
};

// The 20 bytes of a 40-digit hex info-hash; empty when the text is not one.
std::string InfoHashBytes(const std::string& hex);

}  // namespace corvane
