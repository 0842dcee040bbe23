#include "gui/log_view.h"

#include <QMetaObject>
#include <QScrollBar>
#include <QTextCursor>
#include <algorithm>
#include <iterator>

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

void CLogView::AppendText(const QString& text) { AppendBatch({text}); }

void CLogView::AppendBatch(const std::vector<QString>& texts) {
  // Find the last text that clears the view; everything before it would be wiped anyway.
  qsizetype length = length_;
  size_t first = 0;
  bool cleared = false;
  for (size_t i = 0; i < texts.size(); ++i) {
    const qsizetype n = texts[i].size();
    if (length + n < limit_) {
      length += n;
    } else {
      cleared = true;
      first = i;
      length = std::min(n, limit_);
    }
  }
  QString joined;
  for (size_t i = first; i < texts.size(); ++i) {
    if (cleared && i == first && texts[i].size() > limit_) {
      joined += texts[i].right(limit_);
    } else {
      joined += texts[i];
    }
  }
  QScrollBar* bar = verticalScrollBar();
  const bool at_end = bar->value() == bar->maximum();
  if (cleared) {
    setPlainText(ForDocument(joined));
  } else {
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(ForDocument(joined));
  }
  length_ = length;
  if (at_end || cleared) ScrollToEnd();
}

void CLogView::Post(const QString& text) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.push_back(text);
  pending_length_ += text.size();
  // Texts older than a full view would be cleared by the newer ones anyway.
  while (pending_.size() > 1 && pending_length_ - pending_.front().size() >= limit_) {
    pending_length_ -= pending_.front().size();
    pending_.pop_front();
  }
  if (drain_posted_) return;
  drain_posted_ = true;
  QMetaObject::invokeMethod(
      this, [this] { Drain(); }, Qt::QueuedConnection);
}

void CLogView::Drain() {
  std::vector<QString> texts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    texts.assign(std::make_move_iterator(pending_.begin()),
                 std::make_move_iterator(pending_.end()));
    pending_.clear();
    pending_length_ = 0;
    drain_posted_ = false;
  }
  if (!texts.empty()) AppendBatch(texts);
}

void CLogView::ScrollToEnd() {
  QScrollBar* bar = verticalScrollBar();
  bar->setValue(bar->maximum());
}

}  // namespace corvane
