#pragma once
// Module GUI.Preferences: the Preferences dialog, where the user picks the
// charts' four colours, filling them from one of seven colour schemes and
// changing each on its own. The main window opens it, reads the result and
// stores it (see TfmTarvole::acPreferencesExecute). Colours are 0x00BBGGRR
// values throughout. UI thread only.

#include <cstdint>
#include <string>
#include <vector>

#include <QComboBox>
#include <QDialog>

#include "GUI/ColorRef.h"

class QDialogButtonBox;

// One colour scheme: download, upload, background and text colours.
class TColorScheme {
public:
  TColorScheme(uint32_t RecvColor, uint32_t SendColor, uint32_t BackColor, uint32_t TextColor)
      : FSendColor(SendColor), FTextColor(TextColor), FBackColor(BackColor),
        FRecvColor(RecvColor) {}

  uint32_t FSendColor;
  uint32_t FTextColor;
  uint32_t FBackColor;
  uint32_t FRecvColor;
};

// The seven schemes in list order ("Citrus" first, the console's colours
// when nothing is stored) and their names.
struct TNamedColorScheme {
  const char *Name;
  TColorScheme Scheme;
};
extern const std::vector<TNamedColorScheme> ColorSchemes;

// The 142 named colours of every colour box, in list order: the display
// name and its colour (the CSS colour of the name without blanks, #9966CC
// for "Amethyst").
struct TNamedColor {
  QString Name;
  uint32_t Color;
};
const std::vector<TNamedColor> &GetCustomColors();

// A colour box: entry 0 "Custom..." (the colour picker; it shows a colour
// that is in no other entry), then the named colours; 20 entries visible.
// Choosing "Custom..." opens the picker at the box's colour; cancelling it
// keeps that colour.
class TColorBox : public QComboBox {
  Q_OBJECT
public:
  explicit TColorBox(QWidget *Parent = nullptr);

  uint32_t Color() const;
  // Selects the first named entry of Value, or the custom entry holding it.
  void SetColor(uint32_t Value);

private:
  void EntryActivated(int Index);
  void SetCustom(uint32_t Value);

  // The colour chosen last: the picker starts there, and a cancelled
  // picker returns to it.
  uint32_t FColor = 0;
};

class TfmPreferences : public QDialog {
  Q_OBJECT
public:
  explicit TfmPreferences(QWidget *Parent = nullptr);

  // The scheme list without a selection at first; choosing an entry copies
  // its colours into the four boxes (setting the index in code does not).
  QComboBox *cmbColorScheme;
  TColorBox *cbRecvColor;
  TColorBox *cbSendColor;
  TColorBox *cbTextColor;
  TColorBox *cbBackColor;
  QDialogButtonBox *btnBox;

  // Copies scheme Index into the boxes: download, upload, background, text.
  void cmbColorSchemeChange(int Index);
};
