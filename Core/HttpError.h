#pragma once
// How the service's HTTP front refuses a request: the status exception.

#include <cstdint>
#include <string>
#include <utility>

#include "Common/SysUtils.h"

// The status exception: raised by a handler or the credential steps, it
// becomes the reply's status code. For 401 the text is the realm, for 403
// the body; other codes get a short HTML page.
class ECoreHttpException : public Exception {
public:
  ECoreHttpException(int32_t ACode, std::string Message)
      : Exception(std::move(Message)), Code(ACode) {}
  const char *ClassName() const noexcept override { return "ECoreHttpException"; }

  int32_t Code;
};

[[noreturn]] void RaiseHttpError(int32_t Code, const std::string &Message);
