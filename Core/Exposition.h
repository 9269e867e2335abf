#pragma once
// The text exposition format 0.0.4 that Prometheus scrapes: one block per
// metric family, its "# HELP" and "# TYPE" lines followed by its samples,
// each sample a name, optional labels in braces and a value.
//
//   # HELP tarvole_outages_total Outages stored.
//   # TYPE tarvole_outages_total counter
//   tarvole_outages_total 3
//
// The writer escapes what the format asks to be escaped: in HELP texts a
// backslash and a line break, in label values those and the double quote.
// Values are written so that they read back as the same double: whole
// numbers up to 2^53 as integers, others in the shortest form that round-
// trips, and NaN, +Inf and -Inf as Prometheus spells them. Names of
// families, samples and labels are the caller's own constants and are
// written as they are.
//
// Written here rather than with Debian's prometheus-cpp: its core library
// would cost little (about 0.2 MiB resident) and maps no TLS stack, but
// building against it needs prometheus-cpp-dev, which depends on
// libcurl4-openssl-dev and so removes the GnuTLS libcurl development files
// that both builds use (and brings the library's own HTTP server).
//
// One object builds one page on one thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TExposition {
public:
  enum class TType { Counter, Gauge };
  using TLabels = std::vector<std::pair<std::string_view, std::string_view>>;

  // About Bytes of text are reserved up front.
  explicit TExposition(size_t Bytes = 4096) { FText.reserve(Bytes); }

  // Starts a family: its HELP and TYPE lines. Its samples follow.
  void Family(std::string_view Name, std::string_view Help, TType Type);
  // One sample of the family last started.
  void Sample(std::string_view Name, double Value, const TLabels &Labels = {});
  // A family of one sample without labels.
  void Single(std::string_view Name, std::string_view Help, TType Type, double Value);

  const std::string &Text() const { return FText; }
  std::string Take() { return std::move(FText); }

private:
  std::string FText;
};

// The content type of a page in this format.
extern const char *const ExpositionContentType;

// A value as the format writes it ("0", "0.1", "1.5e+300", "NaN", "+Inf").
std::string ExpositionNumber(double Value);
// A HELP text and a label value, escaped.
std::string EscapeHelp(std::string_view Text);
std::string EscapeLabelValue(std::string_view Text);
