// The "Options" dialog: the café's cloud account (name and password) and the proxy switch.
//
// It edits a copy of the manager's account record and writes ZizaViraze.ini only on OK; Cancel
// and the close box write nothing. The password field is masked and its text never leaves the
// record except protected (host/settings.h). A stored password this machine cannot read
// shows an empty field; leaving it empty keeps the stored one.
#pragma once

#include "gui/dlg_basic.h"

class QCheckBox;
class QLabel;
class QLineEdit;

namespace corvane {

class CAccountSettings;

inline constexpr char kForgotPasswordUrl[] = "https://www.corvane.example/help/change-password";
inline constexpr char kKeyEnableProxy[] = "enable_proxy";

class CDlgCloudOption : public CDlgBasic {
 public:
  static constexpr int kIdDialog = 5037;
  static constexpr int kIdUserName = 6108;
  static constexpr int kIdPassword = 1015;
  static constexpr int kIdForgot = 6111;
  static constexpr int kIdViaProxy = 6113;
  static constexpr int kMaxField = 259;

  // `settings` is the manager's record; it must outlive the dialog.
  CDlgCloudOption(CAccountSettings& settings, QWidget* parent = nullptr);

  // OK: stores the fields into the record, saves it and enable_proxy, closes with Accepted.
  void accept() override;

 private:
  CAccountSettings& settings_;
  QLineEdit* user_;
  QLineEdit* password_;
  QLabel* forgot_;
  QCheckBox* via_proxy_;
};

}  // namespace corvane
