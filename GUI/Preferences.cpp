/*
 * Builds the Preferences dialog from a table of seven colour schemes and a list of named colours.
 * GetCustomColors builds that list on its first call, and every TColorBox fills itself from it,
 * after a "Custom..." entry 0. SetColor selects the first named entry that holds the value, or
 * else puts the value into entry 0. Choosing a scheme in the dialog calls SetColor on each of the
 * four boxes. Choosing entry 0 opens the colour picker, and cancelling the picker returns the box
 * to its previous colour.
 */
#include "GUI/Preferences.h"

#include <QColorDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

namespace {

// Turns a 0xRRGGBB literal into the 0x00BBGGRR form the dialog stores. It is constexpr, so the
// scheme table and AmethystColor hold converted values.
constexpr uint32_t Rgb(uint32_t Value) { return RgbToColorRef(Value); }

// Box order after "Custom...". "Black" must stay last, because the constructor selects the last
// entry. "Medium slate blue" appears twice, and SetColor only ever selects its first entry.
const char *const ColorNames[] = {
    "Indian red", "Light coral", "Salmon", "Dark salmon", "Light salmon", "Crimson", "Red",
    "Fire brick", "Dark red", "Pink", "Light pink", "Hot pink", "Deep pink", "Medium violet red",
    "Pale violet red", "Coral", "Tomato", "Orange red", "Dark orange", "Orange", "Gold", "Yellow",
    "Light yellow", "Lemon chiffon", "Light goldenrod yellow", "Papaya whip", "Moccasin",
    "Peach puff", "Pale goldenrod", "Khaki", "Dark khaki", "Lavender", "Thistle", "Plum",
    "Violet", "Orchid", "Fuchsia", "Magenta", "Medium orchid", "Medium purple", "Amethyst",
    "Blue violet", "Dark violet", "Dark orchid", "Dark magenta", "Purple", "Indigo", "Slate blue",
    "Dark slate blue", "Medium slate blue", "Green yellow", "Chartreuse", "Lawn green", "Lime",
    "Lime green", "Pale green", "Light green", "Medium spring green", "Spring green",
    "Medium sea green", "Sea green", "Forest green", "Green", "Dark green", "Yellow green",
    "Olive drab", "Olive", "Dark olive green", "Medium aquamarine", "Dark sea green",
    "Light sea green", "Dark cyan", "Teal", "Aqua", "Cyan", "Light cyan", "Pale turquoise",
    "Aquamarine", "Turquoise", "Medium turquoise", "Dark turquoise", "Cadet blue", "Steel blue",
    "Light steel blue", "Powder blue", "Light blue", "Sky blue", "Light sky blue",
    "Deep sky blue", "Dodger blue", "Cornflower blue", "Medium slate blue", "Royal blue", "Blue",
    "Medium blue", "Dark blue", "Navy", "Midnight blue", "Cornsilk", "Blanched almond",
    "Bisque", "Navajo white", "Wheat", "Burly wood", "Tan", "Rosy brown", "Sandy brown",
    "Goldenrod", "Dark goldenrod", "Peru", "Chocolate", "Saddle brown", "Sienna", "Brown",
    "Maroon", "White", "Snow", "Honeydew", "Mint cream", "Azure", "Alice blue", "Ghost white",
    "White smoke", "Seashell", "Beige", "Old lace", "Floral white", "Ivory", "Antique white",
    "Linen", "Lavender blush", "Misty rose", "Gainsboro", "Light grey", "Silver", "Dark gray",
    "Gray", "Dim gray", "Light slate gray", "Slate gray", "Dark slate gray", "Black"};

// Used instead of a keyword lookup for the one name handled apart in GetCustomColors.
constexpr uint32_t AmethystColor = Rgb(0x9966CC);

// The rectangle is shrunk by one pixel on the right and bottom so that the one-pixel black outline
// lies inside the 16 by 12 pixmap.
QIcon Swatch(uint32_t Color) {
  QPixmap Pixmap(16, 12);
  Pixmap.fill(FromColorRef(Color));
  QPainter Painter(&Pixmap);
  Painter.setPen(Qt::black);
  Painter.drawRect(Pixmap.rect().adjusted(0, 0, -1, -1));
  return QIcon(Pixmap);
}

} // namespace

// A scheme's position here is its index in cmbColorScheme, which cmbColorSchemeChange relies on.
// The constructor's argument order is download, upload, background, text.
const std::vector<TNamedColorScheme> ColorSchemes = {
    {"Citrus", TColorScheme(Rgb(0xFFA500), Rgb(0x9ACD32), Rgb(0x808080), Rgb(0xFFFFFF))},
    {"Springtime", TColorScheme(Rgb(0xA6CE39), Rgb(0x1AB0E5), Rgb(0xFEFFF8), Rgb(0x8B8C88))},
    {"Retro", TColorScheme(Rgb(0x017890), Rgb(0xE95D22), Rgb(0xE7E5D7), Rgb(0x404041))},
    {"Frost", TColorScheme(Rgb(0x00ABDE), Rgb(0x81106A), Rgb(0xFFFFFF), Rgb(0xAAAAAA))},
    {"Cranberry", TColorScheme(Rgb(0x666633), Rgb(0xC20041), Rgb(0xFFFFFF), Rgb(0xBBBB77))},
    {"Ocean", TColorScheme(Rgb(0x19BEC4), Rgb(0xCBD47B), Rgb(0x3F406C), Rgb(0xCCBBAA))},
    {"Sunset", TColorScheme(Rgb(0xFF6F00), Rgb(0xFFF600), Rgb(0x000000), Rgb(0xAAAAAA))},
};

// A function-local static, built once on the first call and shared by every box.
const std::vector<TNamedColor> &GetCustomColors() {
  static const std::vector<TNamedColor> Colors = [] {
    std::vector<TNamedColor> List;
    for (const char *Name : ColorNames) {
      const QString Display = QString::fromLatin1(Name);
      if (Display == QLatin1String("Amethyst")) {
        List.push_back({Display, AmethystColor});
        continue;
      }
      // Qt knows the CSS (SVG) colour keywords.
      const QColor Color = QColor::fromString(QString(Display).remove(QLatin1Char(' ')).toLower());
      List.push_back({Display, ToColorRef(Color)});
    }
    return List;
  }();
  return Colors;
}

TColorBox::TColorBox(QWidget *Parent) : QComboBox(Parent) {
  setMaxVisibleItems(20);
  // Entry 0 holds 0 until SetCustom gives it a colour.
  addItem(QStringLiteral("Custom..."), QVariant::fromValue<uint>(0));
  for (const TNamedColor &Entry : GetCustomColors())
    addItem(Swatch(Entry.Color), Entry.Name, QVariant::fromValue<uint>(Entry.Color));
  connect(this, &QComboBox::activated, this, &TColorBox::EntryActivated);
  // Selecting "Black" this way leaves FColor at its initial 0.
  setCurrentIndex(count() - 1); // black
}

uint32_t TColorBox::Color() const { return currentData().toUInt(); }

// The search starts at 1 so that an older custom value in entry 0 never matches. A value that no
// named entry holds goes to entry 0.
void TColorBox::SetColor(uint32_t Value) {
  FColor = Value;
  for (int I = 1; I < count(); ++I)
    if (itemData(I).toUInt() == Value) {
      setCurrentIndex(I);
      return;
    }
  SetCustom(Value);
}

// Only the data and icon of entry 0 change; its text stays "Custom...", and Color() then returns
// Value.
void TColorBox::SetCustom(uint32_t Value) {
  FColor = Value;
  setItemData(0, QVariant::fromValue<uint>(Value));
  setItemIcon(0, Swatch(Value));
  setCurrentIndex(0);
}

// Connected to activated, so this runs only when the user picks an entry. A named entry just
// records its colour.
void TColorBox::EntryActivated(int Index) {
  if (Index != 0) {
    FColor = itemData(Index).toUInt();
    return;
  }
  // The box already shows the custom entry, which may hold an older colour
  // or none: the picker starts at the colour chosen last.
  const QColor Chosen = QColorDialog::getColor(FromColorRef(FColor), this);
  if (Chosen.isValid())
    SetCustom(ToColorRef(Chosen));
  else
    SetColor(FColor);
}

// The controls are created without a parent; the layouts below give them the dialog as their
// parent.
TfmPreferences::TfmPreferences(QWidget *Parent)
    : QDialog(Parent), cmbColorScheme(new QComboBox), cbRecvColor(new TColorBox),
      cbSendColor(new TColorBox), cbTextColor(new TColorBox), cbBackColor(new TColorBox),
      btnBox(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel)) {
  setWindowTitle(QStringLiteral("Preferences"));
  for (const TNamedColorScheme &Scheme : ColorSchemes)
    cmbColorScheme->addItem(QString::fromLatin1(Scheme.Name));
  // No scheme is shown as chosen. Because only activated is connected, a scheme is applied only
  // when the user picks one.
  cmbColorScheme->setCurrentIndex(-1);
  connect(cmbColorScheme, &QComboBox::activated, this, &TfmPreferences::cmbColorSchemeChange);

  auto *Group = new QGroupBox(QStringLiteral("Colours"));
  auto *Grid = new QGridLayout(Group);
  // A caption goes above its control: row 1, column 1 uses grid rows 2 and 3.
  const auto Place = [&](const char *Label, QWidget *Control, int Row, int Column) {
    auto *Caption = new QLabel(QString::fromLatin1(Label));
    Caption->setBuddy(Control);
    Grid->addWidget(Caption, Row * 2, Column);
    Grid->addWidget(Control, Row * 2 + 1, Column);
  };
  Place("Colour scheme", cmbColorScheme, 0, 0);
  Place("Download", cbRecvColor, 1, 0);
  Place("Upload", cbSendColor, 2, 0);
  Place("Text", cbTextColor, 1, 1);
  Place("Background", cbBackColor, 2, 1);
  // The tab order goes down the first column, then down the second.
  setTabOrder(cmbColorScheme, cbRecvColor);
  setTabOrder(cbRecvColor, cbSendColor);
  setTabOrder(cbSendColor, cbTextColor);
  setTabOrder(cbTextColor, cbBackColor);

  connect(btnBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(btnBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto *Layout = new QVBoxLayout(this);
  Layout->addWidget(Group);
  Layout->addWidget(btnBox);
}

void TfmPreferences::cmbColorSchemeChange(int Index) {
  // Also catches -1, which the box reports when no entry is selected.
  if (Index < 0 || Index >= static_cast<int>(ColorSchemes.size()))
    return;
  const TColorScheme &Scheme = ColorSchemes[static_cast<size_t>(Index)].Scheme;
  cbRecvColor->SetColor(Scheme.FRecvColor);
  cbSendColor->SetColor(Scheme.FSendColor);
  cbBackColor->SetColor(Scheme.FBackColor);
  cbTextColor->SetColor(Scheme.FTextColor);
}
