// The Preferences dialog: schemes, named colours, the custom entry.
#include "GUI/Preferences.h"

#include "ModalAnswer.h"

#include <QAbstractItemView>
#include <QColorDialog>
#include <QGroupBox>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

TEST(PreferencesTest, NamedColoursAreTheCssColours) {
  const std::vector<TNamedColor> &Colors = GetCustomColors();
  ASSERT_EQ(Colors.size(), 142u);
  EXPECT_EQ(Colors.front().Name, "Indian red");
  EXPECT_EQ(Colors.back().Name, "Black");
  const auto ColorOf = [&](const char *Name) {
    for (const TNamedColor &C : Colors)
      if (C.Name == Name)
        return C.Color;
    return 0xFFFFFFFFu;
  };
  EXPECT_EQ(ColorOf("Light grey"), RgbToColorRef(0xD3D3D3));
  EXPECT_EQ(ColorOf("Burly wood"), RgbToColorRef(0xDEB887));
  EXPECT_EQ(ColorOf("Fuchsia"), RgbToColorRef(0xFF00FF));
  EXPECT_EQ(ColorOf("Magenta"), RgbToColorRef(0xFF00FF));
  EXPECT_EQ(ColorOf("Amethyst"), RgbToColorRef(0x9966CC));
  EXPECT_EQ(ColorOf("Indian red"), RgbToColorRef(0xCD5C5C));
  EXPECT_EQ(ColorOf("Light goldenrod yellow"), RgbToColorRef(0xFAFAD2));
  // Positions 50 and 92, counted from 1.
  EXPECT_EQ(Colors[49].Name, "Medium slate blue");
  EXPECT_EQ(Colors[91].Name, "Medium slate blue");
  EXPECT_EQ(Colors[49].Color, RgbToColorRef(0x7B68EE));
  EXPECT_EQ(Colors[91].Color, RgbToColorRef(0x7B68EE));
  // Every name is a colour Qt knows (a typo would give black or invalid).
  for (const TNamedColor &C : Colors) {
    if (C.Name != "Black" && C.Name != "Amethyst") {
      EXPECT_NE(C.Color, 0u) << C.Name.toStdString();
    }
  }
}

TEST(PreferencesTest, SchemesFillTheBoxesOnlyWhenChosen) {
  TfmPreferences Dialog;
  EXPECT_EQ(Dialog.windowTitle(), "Preferences");
  ASSERT_EQ(Dialog.cmbColorScheme->count(), 7);
  EXPECT_EQ(Dialog.cmbColorScheme->itemText(0), "Citrus");
  EXPECT_EQ(Dialog.cmbColorScheme->itemText(6), "Sunset");
  EXPECT_EQ(Dialog.cmbColorScheme->currentIndex(), -1);
  EXPECT_EQ(Dialog.cbRecvColor->maxVisibleItems(), 20);

  // Stored colours that differ from the stored scheme: the scheme's name
  // with the stored colours; a colour in no entry is the custom entry.
  Dialog.cmbColorScheme->setCurrentIndex(3);
  Dialog.cbRecvColor->SetColor(RgbToColorRef(0x123456));
  Dialog.cbSendColor->SetColor(RgbToColorRef(0xFF0000));
  EXPECT_EQ(Dialog.cbRecvColor->currentIndex(), 0);
  EXPECT_EQ(Dialog.cbRecvColor->Color(), RgbToColorRef(0x123456));
  EXPECT_EQ(Dialog.cbSendColor->currentText(), "Red");

  // The user picks "Sunset": the four boxes take its colours.
  Dialog.show();
  Dialog.cmbColorScheme->setFocus();
  QTest::keyClick(Dialog.cmbColorScheme, Qt::Key_End);
  EXPECT_EQ(Dialog.cmbColorScheme->currentIndex(), 6);
  EXPECT_EQ(Dialog.cbRecvColor->Color(), RgbToColorRef(0xFF6F00));
  EXPECT_EQ(Dialog.cbSendColor->Color(), RgbToColorRef(0xFFF600));
  EXPECT_EQ(Dialog.cbBackColor->Color(), RgbToColorRef(0x000000));
  EXPECT_EQ(Dialog.cbTextColor->Color(), RgbToColorRef(0xAAAAAA));
  EXPECT_EQ(Dialog.cbBackColor->currentText(), "Black");
  EXPECT_EQ(Dialog.cbTextColor->currentIndex(), 0); // #AAAAAA is no named colour
}

// The dialog's own texts spell colour one way: the group "Colours" and,
// first in it, "Colour scheme" for the scheme list.
TEST(PreferencesTest, TextsSpellColourOneWay) {
  TfmPreferences Dialog;
  const auto *Group = Dialog.findChild<QGroupBox *>();
  ASSERT_NE(Group, nullptr);
  EXPECT_EQ(Group->title(), "Colours");
  std::vector<std::string> Labels; // the controls' captions, in layout order
  for (const QLabel *Label : Dialog.findChildren<QLabel *>())
    if (Label->buddy() != nullptr)
      Labels.push_back(Label->text().toStdString());
  EXPECT_EQ(Labels, (std::vector<std::string>{"Colour scheme", "Download", "Upload", "Text",
                                              "Background"}));
}

// "Custom..." opens the picker at the box's colour, a named one or a custom
// one; cancelling keeps that colour, OK takes the picked one.
TEST(PreferencesTest, ColourPickerStartsAtTheColourAndCancelKeepsIt) {
  struct TCase {
    uint32_t Start;
    bool Accept;
  };
  const TCase Cases[] = {{RgbToColorRef(0xFF0000), false},
                         {RgbToColorRef(0x123456), false},
                         {RgbToColorRef(0x9ACD32), true}};
  for (const TCase &Case : Cases) {
    TfmPreferences Dialog;
    Dialog.show();
    TColorBox *Box = Dialog.cbSendColor;
    Box->SetColor(Case.Start);
    const QColor Picked(0x20, 0x40, 0x60);
    QColor Shown;
    WhenModal<QColorDialog>([&](QColorDialog *Picker) {
      Shown = Picker->currentColor();
      if (Case.Accept) {
        Picker->setCurrentColor(Picked);
        Picker->accept();
      } else {
        Picker->reject();
      }
    });
    // The user opens the list and chooses "Custom..." (also when the box
    // shows it already).
    Box->showPopup();
    QTest::keyClick(Box->view(), Qt::Key_Home);
    QTest::keyClick(Box->view(), Qt::Key_Return);
    EXPECT_EQ(Shown, FromColorRef(Case.Start)) << std::hex << Case.Start;
    EXPECT_EQ(Box->Color(), Case.Accept ? ToColorRef(Picked) : Case.Start)
        << std::hex << Case.Start;
  }
}
