// CTorrentBook: the game server's torrents. It owns the engine instances (the main one and the
// extras), the torrent map of each and the stopped set, under one plain lock that guards only
// them.
//
// What runs under the lock: changes of the maps and the stopped set, and the engine calls that
// return at once (open, settings, trackers, status, peers, totals, announce, and a removal that
// keeps nothing or leaves its resume data to be written later). What never does: adding a
// torrent (the engine reads the torrent and its resume file), a removal that waits for resume
// data, and closing an instance (it waits for the engine's threads, and the progress callback
// takes this lock). Those are made on an EngineRef taken out under the lock: an instance leaves
// the book before it is closed, and is closed only once nobody else holds it.
//
// Adding a torrent is three steps, so that the engine's first report, which may come before
// Download returns, finds the torrent's entry:
//
//   Reserve (entry with handle -1, under the lock) -> Download (outside) -> Commit or Abandon
//
// Commit fails when the entry was taken out meanwhile (a stop, a removal): the caller then drops
// the torrent from the engine itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "distribution/engine_bridge.h"
#include "lumora_bt_library.h"

namespace corvane {

using EngineRef = std::shared_ptr<CEngineInstance>;

// An instance and what learns when the last EngineRef to it is gone (torrent_book.cc).
struct EngineHolder;

// An instance that left the book, to be closed with CloseInstances: the book's own reference,
// and the holder that owns the instance.
struct RetiredEngine {
  EngineRef engine;
  std::shared_ptr<EngineHolder> holder;
};

// A torrent taken out of the book: the instance that still has it and the entry it had.
struct HeldTorrent {
  EngineRef engine;
  int index = 0;  // 0 main, k + 1 extra k
  int package_id = 0;
  TorrentEntry entry;
};

class CTorrentBook {
 public:
  // `library` must stay loaded while the book has instances.
  explicit CTorrentBook(const CLumoraBtLibrary& library);
  // Closes what is left (the owner normally empties the book at its stop).
  ~CTorrentBook();
  CTorrentBook(const CTorrentBook&) = delete;
  CTorrentBook& operator=(const CTorrentBook&) = delete;

  // ---- instances ----
  // A closed main instance, unless there is one.
  void CreateMain();
  bool HasMain() const;
  int ExtraCount() const;
  // With `wanted` extras: when their number differs, every extra leaves the book (returned, for
  // CloseInstances) and `wanted` closed ones take their place. Nothing without a main instance.
  std::vector<RetiredEngine> ResizeExtras(int wanted);
  // Runs `fn` on every instance (main first), under the lock: for the calls that return at once.
  void ForEachInstance(const std::function<void(int index, CEngineInstance& engine)>& fn);
  // References to every instance, main first. A holder delays the close of an instance that
  // leaves the book until it lets go: hold them briefly.
  std::vector<EngineRef> Instances() const;
  // {port, second port} of every instance as opened (0, 0 while closed), main first.
  std::vector<std::pair<int, int>> InstancePorts() const;

  // ---- torrents ----
  std::optional<TorrentEntry> Find(int index, int package_id) const;
  // True when any instance holds the game.
  bool Holds(int package_id) const;
  // The indexes of the instances holding the game.
  std::vector<int> IndexesHolding(int package_id) const;
  // A copy of one map (empty for an index out of range).
  TorrentMap Torrents(int index) const;
  // The games of every instance, each once, in id order.
  std::vector<int> HeldIds() const;
  // Runs `fn` with the instance and the entry, under the lock; false when not held.
  bool WithTorrent(int index, int package_id,
                   const std::function<void(CEngineInstance&, const TorrentEntry&)>& fn) const;
  // Changes the main instance's entry of the game in place; false when it holds none.
  bool ModifyMain(int package_id, const std::function<void(TorrentEntry&)>& fn);

  // Reserves the entry of a torrent about to be added to instance `index` (handle -1 until
  // Commit), replacing nothing: a game the instance holds is refused. The instance to add it to,
  // or null when there is no such instance, it is not open, or it holds the game.
  EngineRef Reserve(int index, int package_id, TorrentEntry entry);
  // The engine took the torrent: its handle goes into the reserved entry. False when the entry
  // was taken out meanwhile, or the instance left the book.
  bool Commit(int index, const EngineRef& engine, int package_id, int32_t handle);
  // The engine refused the torrent: the reserved entry goes (when it is still the reserved one).
  void Abandon(int index, const EngineRef& engine, int package_id);

  // Takes the game out of every map; the torrents are still in their engines.
  std::vector<HeldTorrent> Take(int package_id);
  // The same unless the game is in the stopped set (nothing then), in one hold of the lock.
  std::optional<std::vector<HeldTorrent>> TakeUnlessStopped(int package_id);

  // ---- stopped set ----
  void AddStopped(int package_id);
  void EraseStopped(int package_id);
  bool IsStopped(int package_id) const;

  // ---- stop ----
  struct Emptied {
    std::vector<RetiredEngine> engines;  // main first
    std::vector<HeldTorrent> torrents;   // every torrent of every instance
  };
  // Takes every instance and torrent out and clears the stopped set.
  Emptied TakeEverything();

 private:
  struct Slot {
    EngineRef engine;
    std::shared_ptr<EngineHolder> holder;
    TorrentMap torrents;
  };
  Slot NewSlot() const;
  static RetiredEngine Retire(Slot& slot);
  // Slot `index` (0 main, k + 1 extra k) or null. Needs mu_.
  Slot* SlotAt(int index);
  const Slot* SlotAt(int index) const;
  int SlotCount() const;                                // needs mu_
  std::vector<HeldTorrent> TakeLocked(int package_id);  // needs mu_

  const CLumoraBtLibrary& library_;
  mutable std::mutex mu_;
  std::optional<Slot> main_;  // guarded by mu_
  std::vector<Slot> extras_;  // guarded by mu_
  std::set<int> stopped_;     // guarded by mu_
};

// Removes torrents taken out of the book from their engines, outside its lock. The flag of a
// torrent is `main_flag` in the main instance, `first_extra_flag` in extra 0 and
// LUMORA_BT_REMOVE_KEEP_NOTHING in the others (the later extras share the first one's folder
// and resume file).
void RemoveHeld(const std::vector<HeldTorrent>& held, int main_flag, int first_extra_flag);

// Closes instances that left the book, each once no EngineRef to it is left (a call under way on
// another thread finishes first). The caller holds no other reference (HeldTorrent included).
void CloseInstances(std::vector<RetiredEngine>& engines);

}  // namespace corvane
