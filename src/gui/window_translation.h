// Window and menu translation on the language look-up (host/language.h).
//
// A window's texts are written in English when it is built, and each text-bearing object keeps
// its English text beside the shown one, so that a window can be translated again whenever the
// language changes at run time:
//
//   control  objectName = its numeric id ("6108"); property "corvane.en" = English text
//   action   data() = its command id; property "corvane.en" = English text
//   window   property "corvane.en.title" = English caption
//
// What is translated follows the control's kind: push buttons, check boxes, labels (static and
// link texts) and menu items are; line edits, combo boxes and views hold the user's data and
// are left alone. A link keeps its <a ...> markup around the translated text. A label text with
// a line break shows only its first line, the tool tip the whole text.
#pragma once

#include <QString>

class QAction;
class QMenu;
class QWidget;

namespace corvane {

// Sets the widget's id and English text, and shows the English text.
void SetControlText(QWidget* control, int id, const QString& english);
// Sets the action's command id and English text.
void SetActionText(QAction* action, int command, const QString& english);
// Sets the window's English caption.
void SetWindowCaption(QWidget* window, const QString& english);

// Translates the caption, every child control and every menu of `window` from their English
// texts in the current language.
void TranslateWindow(QWidget* window);
// Translates every item of `menu` and its submenus.
void TranslateMenu(QMenu* menu);

// The control of `window` with this id (null when none).
QWidget* FindControl(QWidget* window, int id);
// The menu action with this command id (tool bar buttons, marked "corvane.toolbar", are not).
QAction* FindCommand(QWidget* window, int command);

// The translation of an English text (host/language.h), as a QString.
QString Tr(const char* english);
QString Tr(const QString& english);
// The string table's text for `id`, translated.
QString TrString(int id);

}  // namespace corvane
