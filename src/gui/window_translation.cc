/*
 * Translates windows in place from the English texts that SetControlText, SetActionText and
 * SetWindowCaption store as properties beside the shown texts. TranslateWindow walks the child
 * widgets, translating labels and buttons. Through TranslateAction it also translates the actions
 * of menu bars, tool bars and the window itself, recursing into submenus via TranslateMenu. Tr and
 * TrString convert between QString and the std::string look-up of host/language.h.
 */
#include "gui/window_translation.h"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QToolBar>
#include <QVariant>
#include <QWidget>

#include "host/language.h"

namespace corvane {
namespace {

constexpr char kEnglish[] = "corvane.en";
constexpr char kEnglishTitle[] = "corvane.en.title";

// "<a href=x>Forgot password?</a>" → prefix "<a href=x>", inner text, suffix "</a>".
struct LinkParts {
  QString prefix, inner, suffix;
};
// The greedy first group ends at the last opening <a ...> tag, and the inner text runs to the last
// "</a>"; a text without a link matches nothing and is all inner text.
LinkParts SplitLink(const QString& text) {
  static const QRegularExpression link(QStringLiteral("^(.*<a[^>]*>)(.*)(</a>.*)$"),
                                       QRegularExpression::DotMatchesEverythingOption);
  QRegularExpressionMatch m = link.match(text);
  if (!m.hasMatch()) return {QString(), text, QString()};
  return {m.captured(1), m.captured(2), m.captured(3)};
}

void TranslateLabel(QLabel* label, const QString& english) {
  const LinkParts parts = SplitLink(english);
  const QString translated = Tr(parts.inner);
  // A translation with a line break between "Save" and "Writes the file" shows "Save" inside the
  // link markup and both lines as the tool tip.
  const qsizetype newline = translated.indexOf(QLatin1Char('\n'));
  if (newline >= 0) {
    label->setText(parts.prefix + translated.left(newline) + parts.suffix);
    label->setToolTip(translated);
  } else {
    label->setText(parts.prefix + translated + parts.suffix);
  }
}

void TranslateAction(QAction* action) {
  const QVariant english = action->property(kEnglish);
  // A missing or empty English text leaves the action's text and tool tip as they are; the tool
  // tip drops the & marks, so "&Open" becomes "Open".
  if (english.isValid() && !english.toString().isEmpty()) {
    const QString text = Tr(english.toString());
    action->setText(text);
    action->setToolTip(QString(text).remove(QLatin1Char('&')));
  }
  // Submenus are translated even when this action has no English text of its own.
  if (QMenu* sub = action->menu()) TranslateMenu(sub);
}

}  // namespace

QString Tr(const char* english) { return Tr(QString::fromUtf8(english)); }

QString Tr(const QString& english) {
  if (english.isEmpty()) return english;
  return QString::fromStdString(Translate(english.toStdString()));
}

QString TrString(int id) { return QString::fromStdString(LoadTranslatedString(id)); }

void SetControlText(QWidget* control, int id, const QString& english) {
  // An id of -1 keeps the current object name, so only the English text is recorded.
  if (id != -1) control->setObjectName(QString::number(id));
  control->setProperty(kEnglish, english);
  // Only labels and buttons show the text now; other kinds just keep the property.
  if (auto* label = qobject_cast<QLabel*>(control)) {
    label->setText(english);
  } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
    button->setText(english);
  }
}

void SetActionText(QAction* action, int command, const QString& english) {
  // The command id in data() is what FindCommand matches.
  action->setData(command);
  action->setProperty(kEnglish, english);
  action->setText(english);
}

void SetWindowCaption(QWidget* window, const QString& english) {
  window->setProperty(kEnglishTitle, english);
  window->setWindowTitle(english);
}

void TranslateMenu(QMenu* menu) {
  const QVariant title = menu->property(kEnglish);
  if (title.isValid()) menu->setTitle(Tr(title.toString()));
  for (QAction* action : menu->actions()) TranslateAction(action);
}

void TranslateWindow(QWidget* window) {
  const QVariant caption = window->property(kEnglishTitle);
  if (caption.isValid()) window->setWindowTitle(Tr(caption.toString()));
  // findChildren searches recursively, so nested controls are reached without walking the tree.
  for (QWidget* child : window->findChildren<QWidget*>()) {
    // A child window translates itself when it opens.
    if (child->isWindow()) continue;
    const QVariant english = child->property(kEnglish);
    if (auto* label = qobject_cast<QLabel*>(child)) {
      if (english.isValid()) TranslateLabel(label, english.toString());
    } else if (auto* button = qobject_cast<QAbstractButton*>(child)) {
      if (english.isValid()) button->setText(Tr(english.toString()));
    } else if (auto* bar = qobject_cast<QMenuBar*>(child)) {
      for (QAction* action : bar->actions()) TranslateAction(action);
    } else if (auto* tools = qobject_cast<QToolBar*>(child)) {
      for (QAction* action : tools->actions()) TranslateAction(action);
    }
  }
  for (QAction* action : window->actions()) TranslateAction(action);
}

QWidget* FindControl(QWidget* window, int id) {
  return window->findChild<QWidget*>(QString::number(id));
}

QAction* FindCommand(QWidget* window, int command) {
  for (QAction* action : window->findChildren<QAction*>()) {
    // Actions without data are skipped, so one without a command id never matches command 0.
    if (action->data().isValid() && action->data().toInt() == command && !action->isSeparator() &&
        !action->property("corvane.toolbar").toBool()) {
      return action;
    }
  }
  return nullptr;
}

}  // namespace corvane
