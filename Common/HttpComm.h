#pragma once
// Module Common.HttpComm: the common base of the service's HTTP server and
// the console's HTTP client, and the error of the command exchange.

#include "Common/SysUtils.h"

// Raised by the service for a command it does not handle ("Unimplemented
// command") and by the console's client when the service refuses the
// password ("Incorrect password") or answers with status "0" (its message).
TRV_EXCEPTION_CLASS(EHttpException, Exception);

class TCommonHttpComm {};
