#pragma once
// Module GUI.About: the About box (product name, the console's version with
// the build's word size, two links and a legal notice) and the addresses of
// the maker's web pages that the Help menu and the box's links open.
// UI thread only.

#include <QDialog>
#include <QLabel>
#include <QString>

class QPushButton;

// The maker's pages: the home page, the support page ("/support/?trv") and
// the online manual ("/products/tarvole/manual/").
QString WebSiteUrl();
QString ContactUsUrl();
QString UserManualUrl();

// "64-bit" or "32-bit", by the build's pointer size.
QString WordSizeText();
// "Version ", the console's version, a blank and the word size.
QString VersionInfoText();

// A label that looks like a link (navy, underlined, hand cursor) and says
// when it is clicked with the left button.
class TLinkLabel : public QLabel {
  Q_OBJECT
public:
  explicit TLinkLabel(const QString &Text, QWidget *Parent = nullptr);

signals:
  void clicked();

protected:
  void mouseReleaseEvent(QMouseEvent *Event) override;
};

// The box; fixed size, closed by OK or Escape. The main window connects the
// links' clicked signals to its web-site and contact actions.
class TfmAbout : public QDialog {
  Q_OBJECT
public:
  explicit TfmAbout(QWidget *Parent = nullptr);

  QLabel *viLogo;
  QLabel *lbProductName;
  QLabel *lbVerInfo;
  TLinkLabel *lbWebSite;
  TLinkLabel *lbContact;
  QLabel *lbLegal;
  QPushButton *btnOK;

private:
  void StyleLinkLabels();
  void ShowVersionInfo();
};
