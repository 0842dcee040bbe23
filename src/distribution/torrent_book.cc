/*
 * Keeps the game server's engine instances and their torrent maps behind one mutex, and hands out
 * shared references so that slow engine calls run outside it. Each instance lives in an
 * EngineHolder. The book's EngineRef has a deleter that only marks the holder released, so the
 * instance itself outlives every reference. Retire moves a slot's reference and holder out of the
 * book, and CloseInstances later drops that reference, waits until every other one is gone, then
 * closes the instance. Slots are indexed 0 for main and 1 onward for extras, and SlotAt and
 * SlotCount assume mu_ is held.
 */
#include "distribution/torrent_book.h"

#include <condition_variable>

namespace corvane {

// The instance is owned here, not by its EngineRefs: their shared count only tells, through the
// deleter, when the last of them is gone, so that the instance is never closed on whatever thread
// happens to drop the last reference (the engine's callback thread among them).
// A hold of the book's lock. It marks the thread, so that an engine call that waits (an add,
// a removal with resume data, a close) made under it stops a debug build.
class CBookLock {
 public:
  // The mutex is locked before mark_ is built, and mark_ is destroyed before lock_ unlocks
  // (reverse member order), so the mark covers exactly the time the lock is held.
  explicit CBookLock(std::mutex& mu) : lock_(mu) {}

 private:
  std::lock_guard<std::mutex> lock_;
  CNoWaitingEngineCalls mark_;
};

// Shared by the slot, by a RetiredEngine and by the deleter's capture; mu, cv and released let
// CloseInstances sleep until the last EngineRef is gone.
struct EngineHolder {
  explicit EngineHolder(const CLumoraBtLibrary& library) : instance(library) {}
  CEngineInstance instance;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // guarded by mu: no EngineRef is left
};

CTorrentBook::Slot CTorrentBook::NewSlot() const {
  // The instance is built from the library but not opened here.
  auto holder = std::make_shared<EngineHolder>(library_);
  // The deleter keeps the holder alive: a retired instance dropped without CloseInstances is
  // then closed by its last reference rather than left to a freed holder.
  EngineRef engine(&holder->instance, [holder](CEngineInstance*) {
    // Setting released under mu means a waiter in CloseInstances either sees it set or is woken by
    // the notify; it cannot miss it.
    std::lock_guard lock(holder->mu);
    holder->released = true;
    holder->cv.notify_all();
  });
  return Slot{std::move(engine), std::move(holder), {}};
}

// Leaves the slot's engine and holder null and its torrent map untouched; every caller clears or
// resets the slot right after.
RetiredEngine CTorrentBook::Retire(Slot& slot) {
  return RetiredEngine{std::move(slot.engine), std::move(slot.holder)};
}

CTorrentBook::CTorrentBook(const CLumoraBtLibrary& library) : library_(library) {}

CTorrentBook::~CTorrentBook() {
  // TakeEverything empties the book, so afterwards nothing in it keeps a reference that would
  // block CloseInstances.
  Emptied left = TakeEverything();
  left.torrents.clear();  // they hold their instances too
  CloseInstances(left.engines);
}

// With two extras: index 0 is main, 1 is extras_[0], 2 is extras_[1], and 3 or -1 give null.
// Without a main slot every index gives null.
CTorrentBook::Slot* CTorrentBook::SlotAt(int index) {
  if (!main_) return nullptr;
  if (index == 0) return &*main_;
  if (index < 0 || index > static_cast<int>(extras_.size())) return nullptr;
  return &extras_[static_cast<size_t>(index - 1)];
}

const CTorrentBook::Slot* CTorrentBook::SlotAt(int index) const {
  // Delegates to the non-const overload; the lookup changes nothing.
  return const_cast<CTorrentBook*>(this)->SlotAt(index);
}

int CTorrentBook::SlotCount() const { return main_ ? 1 + static_cast<int>(extras_.size()) : 0; }

void CTorrentBook::CreateMain() {
  const CBookLock lock(mu_);
  if (!main_) main_ = NewSlot();
}

bool CTorrentBook::HasMain() const {
  const CBookLock lock(mu_);
  return main_.has_value();
}

int CTorrentBook::ExtraCount() const {
  const CBookLock lock(mu_);
  return static_cast<int>(extras_.size());
}

// This is all or nothing. Going from 2 extras to 3 retires both old ones and creates three new
// closed ones. The retired extras' torrent maps are discarded along with their slots.
std::vector<RetiredEngine> CTorrentBook::ResizeExtras(int wanted) {
  std::vector<RetiredEngine> retired;
  const CBookLock lock(mu_);
  // With no main instance, or with the count already right, nothing is retired and the result is
  // empty.
  if (!main_ || static_cast<int>(extras_.size()) == wanted) return retired;
  for (Slot& slot : extras_) retired.push_back(Retire(slot));
  extras_.clear();
  for (int i = 0; i < wanted; ++i) extras_.push_back(NewSlot());
  return retired;
}

void CTorrentBook::ForEachInstance(
    const std::function<void(int index, CEngineInstance& engine)>& fn) {
  const CBookLock lock(mu_);
  // fn runs with mu_ held; because std::mutex is not recursive, fn must not call back into the
  // book.
  for (int i = 0; i < SlotCount(); ++i) fn(i, *SlotAt(i)->engine);
}

std::vector<EngineRef> CTorrentBook::Instances() const {
  const CBookLock lock(mu_);
  std::vector<EngineRef> engines;
  // Each copy raises the shared count, and CloseInstances keeps waiting for an instance until
  // these copies are dropped.
  for (int i = 0; i < SlotCount(); ++i) engines.push_back(SlotAt(i)->engine);
  return engines;
}

std::vector<std::pair<int, int>> CTorrentBook::InstancePorts() const {
  const CBookLock lock(mu_);
  std::vector<std::pair<int, int>> ports;
  // With no main instance, the result holds a single (0, 0) pair rather than being empty.
  if (!main_) ports.emplace_back(0, 0);
  for (int i = 0; i < SlotCount(); ++i) ports.push_back(SlotAt(i)->engine->OpenedPorts());
  return ports;
}

std::optional<TorrentEntry> CTorrentBook::Find(int index, int package_id) const {
  const CBookLock lock(mu_);
  const Slot* slot = SlotAt(index);
  if (slot == nullptr) return std::nullopt;
  auto it = slot->torrents.find(package_id);
  if (it == slot->torrents.end()) return std::nullopt;
  return it->second;
}

bool CTorrentBook::Holds(int package_id) const { return !IndexesHolding(package_id).empty(); }

std::vector<int> CTorrentBook::IndexesHolding(int package_id) const {
  const CBookLock lock(mu_);
  std::vector<int> indexes;
  for (int i = 0; i < SlotCount(); ++i) {
    if (SlotAt(i)->torrents.count(package_id) != 0) indexes.push_back(i);
  }
  return indexes;
}

TorrentMap CTorrentBook::Torrents(int index) const {
  const CBookLock lock(mu_);
  const Slot* slot = SlotAt(index);
  return slot != nullptr ? slot->torrents : TorrentMap{};
}

// The set removes duplicates and sorts. For example, main {9, 5} plus extra {5} gives {5, 9}.
std::vector<int> CTorrentBook::HeldIds() const {
  const CBookLock lock(mu_);
  std::set<int> ids;
  for (int i = 0; i < SlotCount(); ++i) {
    for (const auto& [id, entry] : SlotAt(i)->torrents) ids.insert(id);
  }
  return {ids.begin(), ids.end()};
}

bool CTorrentBook::WithTorrent(
    int index, int package_id,
    const std::function<void(CEngineInstance&, const TorrentEntry&)>& fn) const {
  const CBookLock lock(mu_);
  const Slot* slot = SlotAt(index);
  if (slot == nullptr) return false;
  auto it = slot->torrents.find(package_id);
  if (it == slot->torrents.end()) return false;
  // fn runs under the lock, so the entry and instance cannot leave the book during the call.
  fn(*slot->engine, it->second);
  return true;
}

bool CTorrentBook::ModifyMain(int package_id, const std::function<void(TorrentEntry&)>& fn) {
  const CBookLock lock(mu_);
  if (!main_) return false;
  auto it = main_->torrents.find(package_id);
  if (it == main_->torrents.end()) return false;
  fn(it->second);
  return true;
}

EngineRef CTorrentBook::Reserve(int index, int package_id, TorrentEntry entry) {
  const CBookLock lock(mu_);
  Slot* slot = SlotAt(index);
  // Refused when the slot is missing, its instance is closed, or the id is already present,
  // whether reserved or committed.
  if (slot == nullptr || !slot->engine->IsOpen() || slot->torrents.count(package_id) != 0) {
    return nullptr;
  }
  // The handle is forced to -1 whatever the caller passed; Commit and Abandon recognise the
  // reserved entry by that value.
  entry.handle = -1;
  slot->torrents[package_id] = std::move(entry);
  return slot->engine;
}

bool CTorrentBook::Commit(int index, const EngineRef& engine, int package_id, int32_t handle) {
  const CBookLock lock(mu_);
  Slot* slot = SlotAt(index);
  // Comparing the reference rejects a commit into a slot that ResizeExtras replaced at the same
  // index after the Reserve.
  if (slot == nullptr || slot->engine != engine) return false;
  auto it = slot->torrents.find(package_id);
  // A handle other than -1 means the reserved entry was taken out and a committed one with the
  // same id now stands there; it is left alone.
  if (it == slot->torrents.end() || it->second.handle != -1) return false;
  it->second.handle = handle;
  return true;
}

void CTorrentBook::Abandon(int index, const EngineRef& engine, int package_id) {
  const CBookLock lock(mu_);
  Slot* slot = SlotAt(index);
  if (slot == nullptr || slot->engine != engine) return;
  auto it = slot->torrents.find(package_id);
  // Only a still-reserved entry is erased, so an entry committed in the meantime survives.
  if (it != slot->torrents.end() && it->second.handle == -1) slot->torrents.erase(it);
}

std::vector<HeldTorrent> CTorrentBook::Take(int package_id) {
  const CBookLock lock(mu_);
  return TakeLocked(package_id);
}

std::optional<std::vector<HeldTorrent>> CTorrentBook::TakeUnlessStopped(int package_id) {
  const CBookLock lock(mu_);
  // The stopped check and the take happen in one hold, so an AddStopped cannot fall between them.
  if (stopped_.count(package_id) != 0) return std::nullopt;
  return TakeLocked(package_id);
}

std::vector<HeldTorrent> CTorrentBook::TakeLocked(int package_id) {
  std::vector<HeldTorrent> held;
  for (int i = 0; i < SlotCount(); ++i) {
    Slot* slot = SlotAt(i);
    auto it = slot->torrents.find(package_id);
    if (it == slot->torrents.end()) continue;
    // Each holding slot yields one HeldTorrent. A game in main and in extra 1 gives two, with
    // indexes 0 and 2.
    held.push_back(HeldTorrent{slot->engine, i, package_id, std::move(it->second)});
    slot->torrents.erase(it);
  }
  return held;
}

void CTorrentBook::AddStopped(int package_id) {
  const CBookLock lock(mu_);
  stopped_.insert(package_id);
}

void CTorrentBook::EraseStopped(int package_id) {
  const CBookLock lock(mu_);
  stopped_.erase(package_id);
}

bool CTorrentBook::IsStopped(int package_id) const {
  const CBookLock lock(mu_);
  return stopped_.count(package_id) != 0;
}

CTorrentBook::Emptied CTorrentBook::TakeEverything() {
  const CBookLock lock(mu_);
  Emptied out;
  for (int i = 0; i < SlotCount(); ++i) {
    Slot* slot = SlotAt(i);
    for (auto& [id, entry] : slot->torrents) {
      out.torrents.push_back(HeldTorrent{slot->engine, i, id, std::move(entry)});
    }
    // Retire nulls the slot's engine, then main_.reset() and extras_.clear() drop the emptied
    // slots.
    out.engines.push_back(Retire(*slot));
  }
  main_.reset();
  extras_.clear();
  stopped_.clear();
  return out;
}

void RemoveHeld(const std::vector<HeldTorrent>& held, int main_flag, int first_extra_flag) {
  for (const HeldTorrent& t : held) {
    // A reserved entry has no handle yet: whoever reserved it finds it gone and drops it.
    if (t.entry.handle < 0 || t.engine == nullptr) continue;
    const int flag = t.index == 0   ? main_flag
                     : t.index == 1 ? first_extra_flag
                                    : LUMORA_BT_REMOVE_KEEP_NOTHING;
    // Called without the book's lock, because a removal flag that waits for resume data may block.
    t.engine->Remove(t.entry.handle, flag);
  }
}

void CloseInstances(std::vector<RetiredEngine>& engines) {
  for (RetiredEngine& retired : engines) {
    if (retired.holder == nullptr) continue;
    // The book's own reference is dropped first; otherwise the count never reaches zero and the
    // wait below never ends.
    retired.engine.reset();
    EngineHolder& h = *retired.holder;
    {
      // Calls made on another thread with a reference taken before the instance left the book
      // end by themselves (none of them waits for this thread).
      std::unique_lock lock(h.mu);
      h.cv.wait(lock, [&h] { return h.released; });
    }
    // By now no other thread holds a reference, so no call is under way on the instance while it
    // closes.
    h.instance.Close();
    // Dropping the holder may destroy the instance here, since the deleter's capture went with the
    // last EngineRef.
    retired.holder.reset();
  }
  engines.clear();
}

}  // namespace corvane
