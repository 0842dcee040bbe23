// What a caller hands an HTTP call to watch and stop it: a progress bar it can drive and a run
// flag it can clear. Both are used on the calling thread only, between chunks of the body;
// nothing is pumped, so a GUI implementation forwards the values to its own thread (a queued
// signal) and never blocks.
#pragma once

#include <atomic>

namespace corvane {

// The three operations of a progress bar control that the transfers use. Positions are
// percentages (range 0..100) for the free functions; GenericHTTPClient adds its percentage to
// the position it finds when the body starts.
class IProgressBar {
 public:
  virtual ~IProgressBar() = default;
  virtual int GetPos() = 0;
  virtual void SetRange(int low, int high) = 0;
  virtual void SetPos(int pos) = 0;
};

// A transfer runs while the flag is set (a service's running flag); clearing it from another thread
// ends the transfer at the next chunk, or within about a second when no data arrives.
using RunFlag = std::atomic<bool>;

}  // namespace corvane
