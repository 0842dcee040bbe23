// The manager's log view: a read-only text that restarts empty when it would pass its limit.
//
// A text is appended when the current length plus its own stays below the limit; otherwise the
// view is cleared first and holds only the new text (cut to its last `limit` characters when it
// is longer on its own). Lengths are UTF-16 units of the texts as received, CR LF included.
//
// Lines may arrive from any thread through Post: they are queued and appended by the GUI thread
// in batches of at most kLogDrainChunk characters, with the rule applied line by line, so a
// flood of lines never blocks the sender on the GUI and never holds the GUI thread for long.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <deque>
#include <mutex>
#include <vector>

namespace corvane {

inline constexpr qsizetype kLogViewLimit = 1048576;
inline constexpr qsizetype kLogDrainChunk = 16384;

class CLogView : public QPlainTextEdit {
 public:
  explicit CLogView(QWidget* parent = nullptr, qsizetype limit = kLogViewLimit);

  // GUI thread: appends one text under the limit rule.
  void AppendText(const QString& text);
  // Any thread: queues a text for the GUI thread.
  void Post(const QString& text);
  // GUI thread: appends the next chunk of what Post queued and, when more is queued, posts
  // itself again so that other events run in between.
  void Drain();

  // Length of the view's content as counted by the rule.
  qsizetype length() const { return length_; }
  void ScrollToEnd();

 private:
  // Queues `text` under the rule: a text that clears the view drops everything queued before
  // it, which the view would have shown only to wipe it. Returns true when a drain must be
  // posted. Holds mu_.
  bool Enqueue(const QString& text);
  // Appends at most kLogDrainChunk queued characters (one text at least); true when more is
  // queued, in which case the caller must drain again (drain_posted_ stays set).
  bool DrainChunk();

  const qsizetype limit_;
  qsizetype length_ = 0;  // GUI thread

  std::mutex mu_;
  std::deque<QString> pending_;  // guarded by mu_
  bool pending_clears_ = false;  // guarded by mu_: the view is cleared before pending_
  qsizetype queued_length_ = 0;  // guarded by mu_: the view's length once pending_ is drained
  bool drain_posted_ = false;    // guarded by mu_
};

}  // namespace corvane
