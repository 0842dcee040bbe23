/*
 * Keeps log text in a read-only, unwrapped view that restarts when appending would reach its
 * limit. Enqueue applies the rule under mu_ against queued_length_, the length the view will have
 * once pending_ is drained. It asks for a posted Drain only for the first text since the last
 * drain. Each Drain appends one DrainChunk and reposts itself while more waits, and AppendText
 * drains everything at once on the calling thread.
 */
#include "gui/log_view.h"

#include <QMetaObject>
#include <QScrollBar>
#include <QTextCursor>
#include <algorithm>

namespace corvane {
namespace {

// The document keeps LF only; the length rule counts the text as received.
QString ForDocument(const QString& text) {
  QString t = text;
  t.remove(QLatin1Char('\r'));
  return t;
}

}  // namespace

CLogView::CLogView(QWidget* parent, qsizetype limit) : QPlainTextEdit(parent), limit_(limit) {
  setReadOnly(true);
  setObjectName(QStringLiteral("1088"));
  setUndoRedoEnabled(false);
  setLineWrapMode(QPlainTextEdit::NoWrap);
}

bool CLogView::Enqueue(const QString& text) {
  const qsizetype n = text.size();
  // Strictly below: with limit 10 and 6 queued, a 4-character text makes 10 and clears, so the
  // view then holds only those 4.
  if (queued_length_ + n < limit_) {
    pending_.push_back(text);
    queued_length_ += n;
  } else {
    pending_.clear();
    pending_clears_ = true;
    pending_.push_back(n > limit_ ? text.right(limit_) : text);
    queued_length_ = std::min(n, limit_);
  }
  if (drain_posted_) return false;
  drain_posted_ = true;
  return true;
}

void CLogView::AppendText(const QString& text) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    Enqueue(text);
  }
  // Drains everything, texts from Post included; a Drain that Post already posted then finds the
  // queue empty and does nothing.
  while (DrainChunk()) {
  }
}

void CLogView::Post(const QString& text) {
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    post = Enqueue(text);
  }
  if (post)
    QMetaObject::invokeMethod(
        this, [this] { Drain(); }, Qt::QueuedConnection);
}

void CLogView::Drain() {
  if (DrainChunk())
    QMetaObject::invokeMethod(
        this, [this] { Drain(); }, Qt::QueuedConnection);
}

bool CLogView::DrainChunk() {
  QString joined;
  bool clears = false;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    clears = pending_clears_;
    pending_clears_ = false;
    // At least one text is taken even when it alone exceeds the chunk; texts of 10000 and 8000
    // characters take two calls, since 18000 exceeds 16384.
    while (!pending_.empty() &&
           (joined.isEmpty() || joined.size() + pending_.front().size() <= kLogDrainChunk)) {
      joined += pending_.front();
      pending_.pop_front();
    }
    more = !pending_.empty();
    drain_posted_ = more;
  }
  // A pending clear must still wipe the view even when the text that caused it is empty.
  if (joined.isEmpty() && !clears) return more;
  QScrollBar* bar = verticalScrollBar();
  // Read before the text changes, so the view follows new text only when the operator was already
  // at the bottom.
  const bool at_end = bar->value() == bar->maximum();
  if (clears) {
    setPlainText(ForDocument(joined));
    length_ = joined.size();
  } else {
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(ForDocument(joined));
    length_ += joined.size();
  }
  if (at_end || clears) ScrollToEnd();
  return more;
}

void CLogView::ScrollToEnd() {
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
}

}  // namespace corvane
