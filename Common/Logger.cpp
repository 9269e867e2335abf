/*
 * Stamps each new log entry with the local time at which it was created.
 */
#include "Common/Logger.h"

TCommonLogItem::TCommonLogItem(std::string Text, uint8_t Type)
    : MessageText(std::move(Text)), MessageTime(Now()), MessageType(Type) {}
