#pragma once
// Module Common.Logger: one entry of the service's log, created by the
// logger, queued, written into the EVENT table and then freed.

#include "Common/DateTime.h"

#include <cstdint>
#include <string>

class TCommonLogItem {
public:
  // MessageTime := Now() (local time), MessageType := Type, MessageText := Text.
  TCommonLogItem(std::string Text, uint8_t Type);

  std::string MessageText;
  TDateTime MessageTime;
  uint8_t MessageType; // the level: 0 error, 1 warning, 2 information
};
