#pragma once
// Module GUI.Images: the console's pictures, drawn in code at any size: the
// toolbar's "ball", "radio", "bell", "run" and "export", the device list's
// "pc-on", "pc-off" and "hourglass", and the rating's "star". Disabled forms
// are drawn grey by QIcon itself.
//
// UI thread only (QPixmap).

#include <QIcon>
#include <QImage>

enum TImageName : int {
  imBall,
  imRadio,
  imBell,
  imRun,
  imExport,
  imPcOn,
  imPcOff,
  imHourglass,
  imStar,
};

// The picture at Size × Size pixels, transparent around it.
QImage DrawImage(TImageName Name, int Size);
// An icon holding the picture at 16, 24, 32 and 48 pixels.
QIcon ImageIcon(TImageName Name);
