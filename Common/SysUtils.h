#pragma once
// The error classes of both programs and a few runtime helpers they share.
//
// Every error is an exception that carries its message text; the texts are
// fixed by the system (consoles show them, replies carry them), so each class
// only adds its identity for catch clauses.

#include <cstdarg>
#include <exception>
#include <string>

class Exception : public std::exception {
public:
  explicit Exception(std::string Message) : FMessage(std::move(Message)) {}
  const std::string &Message() const noexcept { return FMessage; }
  const char *what() const noexcept override { return FMessage.c_str(); }
  // The class name as the system names it in logs ("%s FATAL: %s").
  virtual const char *ClassName() const noexcept { return "Exception"; }

private:
  std::string FMessage;
};

#define TRV_EXCEPTION_CLASS(Name, Base)                                        \
  class Name : public Base {                                                   \
  public:                                                                      \
    using Base::Base;                                                          \
    const char *ClassName() const noexcept override { return #Name; }          \
  }

// A text that is not a value of the wanted type (booleans, dates, integers, GUIDs).
TRV_EXCEPTION_CLASS(EConvertError, Exception);
// Errors of the command document classes.
TRV_EXCEPTION_CLASS(EStreamError, Exception);
// An operating-system call failed; the message says which and why.
TRV_EXCEPTION_CLASS(EOSError, Exception);
// The silent abort: callers stop what they do without showing anything.
TRV_EXCEPTION_CLASS(EAbort, Exception);
// A list or stack used out of its bounds: "List index out of bounds (%d)",
// "Unbalanced stack or queue operation".
TRV_EXCEPTION_CLASS(EListError, Exception);

// An internal consistency check failed. The message is "Assertion failure"
// followed by the module and line that hold the check.
class EAssertionFailed : public Exception {
public:
  EAssertionFailed(std::string Module, int Line);
  const char *ClassName() const noexcept override { return "EAssertionFailed"; }
  const std::string &Module() const noexcept { return FModule; }
  int Line() const noexcept { return FLine; }

private:
  std::string FModule;
  int FLine;
};

// Raises EAssertionFailed for Module and Line unless Condition holds.
inline void Assert(bool Condition, const char *Module, int Line) {
  if (!Condition)
    throw EAssertionFailed(Module, Line);
}

// printf-style formatting into a string.
std::string Format(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char *Fmt, va_list Args);

// The runtime's integer conversion: a decimal integer in the 32-bit signed
// range (an optional sign, digits, nothing else); anything else raises
// EConvertError "'%s' is not a valid integer value".
int StrToInt(const std::string &Text);
bool TryStrToInt(const std::string &Text, int &Value);

// The text of errno value Error ("Permission denied").
std::string SysErrorMessage(int Error);

// The next character of the UTF-8 text Text at Pos (Pos < size), advancing
// Pos past it: the code point of a well-formed sequence, or a byte that
// starts none, which stands for itself and counts as one character.
char32_t NextCodePoint(const std::string &Text, size_t &Pos);

// Owns one file descriptor (a file or a socket) and closes it when it goes;
// -1 stands for none. Moving hands the descriptor over.
class TUniqueFd {
public:
  TUniqueFd() = default;
  explicit TUniqueFd(int Fd) : FFd(Fd) {}
  TUniqueFd(TUniqueFd &&Other) noexcept : FFd(Other.Release()) {}
  TUniqueFd &operator=(TUniqueFd &&Other) noexcept {
    if (this != &Other)
      Reset(Other.Release());
    return *this;
  }
  ~TUniqueFd() { Reset(); }

  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  // Closes the descriptor held so far and takes Fd.
  void Reset(int Fd = -1);
  // Gives the descriptor up without closing it.
  int Release() {
    const int Fd = FFd;
    FFd = -1;
    return Fd;
  }

private:
  int FFd = -1;
};
