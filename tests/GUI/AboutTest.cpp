// The About box and the web addresses.
#include "GUI/About.h"

#include "Common/Types.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

// The expected version line follows the running build's pointer width: 8-byte pointers give "
// 64-bit" and any other width " 32-bit". This lets the same test pass on either build.
TEST(AboutTest, ShowsNameVersionAndWordSize) {
  TfmAbout About;
  EXPECT_EQ(About.windowTitle(), "About Tarvole");
  EXPECT_EQ(About.lbProductName->text(), "Brenmoor Tarvole");
  EXPECT_TRUE(About.lbProductName->font().bold());
  EXPECT_EQ(About.lbVerInfo->text(),
            QStringLiteral("Version ") + QString::fromStdString(GetAppVersion()) +
                (sizeof(void *) == 8 ? " 64-bit" : " 32-bit"));
  // The logo is checked at its pixel size of 51 by 51.
  EXPECT_EQ(About.viLogo->pixmap().size(), QSize(51, 51));
  EXPECT_EQ(About.minimumSize(), About.maximumSize()); // fixed size
  // Both link labels must look the same: underlined, drawn in the colour (0, 0, 0x80), and showing
  // a pointing hand cursor.
  for (QLabel *Link : {static_cast<QLabel *>(About.lbWebSite), static_cast<QLabel *>(About.lbContact)}) {
    EXPECT_TRUE(Link->font().underline());
    EXPECT_EQ(Link->palette().color(QPalette::WindowText), QColor(0, 0, 0x80));
    EXPECT_EQ(Link->cursor().shape(), Qt::PointingHandCursor);
  }
}

// A click must emit clicked exactly once without closing the box. Escape then closes it with the
// Rejected result.
TEST(AboutTest, LinksSignalAndEscapeCloses) {
  TfmAbout About;
  About.show();
  QSignalSpy WebSite(About.lbWebSite, &TLinkLabel::clicked);
  QTest::mouseClick(About.lbWebSite, Qt::LeftButton);
  EXPECT_EQ(WebSite.count(), 1);
  EXPECT_TRUE(About.isVisible()); // the box stays open
  QTest::keyClick(&About, Qt::Key_Escape);
  EXPECT_FALSE(About.isVisible());
  EXPECT_EQ(About.result(), QDialog::Rejected);
}

// The other addresses are built by appending a path to WebSiteUrl. The site address must therefore
// end with "/", or the joined paths would lack their separator.
TEST(AboutTest, WebAddresses) {
  EXPECT_TRUE(WebSiteUrl().startsWith("https://"));
  EXPECT_TRUE(WebSiteUrl().endsWith("/"));
  EXPECT_EQ(ContactUsUrl(), WebSiteUrl() + "support/?trv");
  EXPECT_EQ(UserManualUrl(), WebSiteUrl() + "products/tarvole/manual/");
  EXPECT_EQ(WordSizeText(), sizeof(void *) == 8 ? "64-bit" : "32-bit");
}
