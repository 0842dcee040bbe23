/*
 * Builds the Options dialog from translated labels and fills it from the account record and the
 * INI's proxy switch. accept writes the edited record and the switch back before closing. Cancel
 * uses the dialog's default reject and writes nothing.
 */
#include "gui/dlg_cloud_option.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "gui/window_translation.h"
#include "host/settings.h"
#include "platform/ini_file.h"

namespace corvane {

CDlgCloudOption::CDlgCloudOption(CAccountSettings& settings, QWidget* parent)
    : CDlgBasic(parent),
      settings_(settings),
      user_(new QLineEdit(this)),
      password_(new QLineEdit(this)),
      forgot_(new QLabel(this)),
      via_proxy_(new QCheckBox(this)) {
  setObjectName(QString::number(kIdDialog));
  SetWindowCaption(this, QStringLiteral("Options"));
  auto* layout = new QGridLayout(this);
  auto* license = new QLabel(this);
  SetControlText(license, -1, QStringLiteral("License"));
  auto* password_label = new QLabel(this);
  SetControlText(password_label, -1, QStringLiteral("Password"));
  user_->setObjectName(QString::number(kIdUserName));
  user_->setMaxLength(kMaxField);
  password_->setObjectName(QString::number(kIdPassword));
  password_->setEchoMode(QLineEdit::Password);
  password_->setMaxLength(kMaxField);
  SetControlText(forgot_, kIdForgot,
                 QStringLiteral("<a href=\"%1\">Forgot password?</a>").arg(kForgotPasswordUrl));
  forgot_->setTextFormat(Qt::RichText);
  // The link goes through the desktop shell, so an installed replacement receives it instead of a
  // browser opening.
  QObject::connect(forgot_, &QLabel::linkActivated, this,
                   [](const QString& link) { DesktopShell().OpenUrl(QUrl(link)); });
  SetControlText(via_proxy_, kIdViaProxy, QStringLiteral("Via proxy"));
  // The switch is hidden but still loaded and saved, so OK writes back what the INI held,
  // normalised: a stored 5 is written as 1.
  via_proxy_->setVisible(false);
  auto* ok = new QPushButton(this);
  SetControlText(ok, kIdOk, QStringLiteral("OK"));
  ok->setDefault(true);
  auto* cancel = new QPushButton(this);
  SetControlText(cancel, kIdCancel, QStringLiteral("Cancel"));
  QObject::connect(ok, &QPushButton::clicked, this, [this] { accept(); });
  QObject::connect(cancel, &QPushButton::clicked, this, [this] { reject(); });

  layout->addWidget(license, 0, 0);
  layout->addWidget(user_, 0, 1, 1, 2);
  layout->addWidget(password_label, 1, 0);
  layout->addWidget(password_, 1, 1, 1, 2);
  layout->addWidget(forgot_, 2, 1);
  layout->addWidget(via_proxy_, 2, 0);
  layout->addWidget(ok, 3, 1);
  layout->addWidget(cancel, 3, 2);
  resize(480, 160);

  const AccountSettings record = settings_.Get();
  user_->setText(QString::fromStdString(record.user_name));
  password_->setText(QString::fromStdString(record.password));
  // Any nonzero value counts as on; a missing key reads as 0, which is off.
  via_proxy_->setChecked(
      GetPrivateProfileInt(kSectionConfig, kKeyEnableProxy, 0, ZizaVirazeIniPath()) != 0);
}

void CDlgCloudOption::accept() {
  // Starts from the current record so that fields this dialog does not show keep their values.
  AccountSettings record = settings_.Get();
  record.user_name = user_->text().toStdString();
  const std::string password = password_->text().toStdString();
  // An unreadable stored password stays unless the operator typed a new one.
  if (!password.empty()) record.password_unreadable = false;
  record.password = password;
  // Set replaces the shared record and Save persists it; the proxy switch goes to the INI
  // separately, and both writes happen only here on OK.
  settings_.Set(record);
  settings_.Save();
  WritePrivateProfileString(kSectionConfig, kKeyEnableProxy, via_proxy_->isChecked() ? "1" : "0",
                            ZizaVirazeIniPath());
  QDialog::accept();
}

}  // namespace corvane
