/*
 * Reads a Basic login from the Authorization header: the scheme word must be exactly five letters
 * spelling Basic in any case, the blank-separated token must pass DecodeCredentialToken, and the
 * decoded text is split at its first colon. Unreadable headers raise 401, a decoded NUL raises
 * 403.
 */
#include "Core/HttpCredentials.h"

#include <microhttpd.h>
#include <strings.h>

#include "Common/Base64.h"
#include "Core/HttpError.h"

namespace {

// The bytes of a Base64 token as credentials carry it: characters of the
// alphabet in groups of four, the last group padded with "=". Refused
// (false) for anything else.
bool DecodeCredentialToken(const std::string &Token, std::string &Decoded) {
  static const std::string Alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (Token.empty() || Token.size() % 4 != 0)
    return false;
  size_t Padding = 0;
  // Only the last two characters may count as padding: "QQ==" gives Padding 2, leaving "QQ" to
  // check against the alphabet.
  while (Padding < 2 && Token[Token.size() - 1 - Padding] == '=')
    ++Padding;
  if (Token.find_first_not_of(Alphabet) < Token.size() - Padding)
    return false;
  Decoded = Base64Decode(Token);
  return true;
}

} // namespace

bool ReadBasicCredentials(MHD_Connection *Connection, std::string &UserName,
                          std::string &Password) {
  const char *Header =
      MHD_lookup_connection_value(Connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  if (!Header)
    return false;
  const std::string Text = Header;
  const size_t Scheme = Text.find_first_of(" \t");
  // Scheme is the first blank's offset, so the length test refuses a prefix such as "Bas x".
  if (Scheme == std::string::npos || strncasecmp(Text.c_str(), "Basic", Scheme) != 0 ||
      Scheme != 5)
    RaiseHttpError(401, "Login required");
  const size_t TokenStart = Text.find_first_not_of(" \t", Scheme);
  const size_t TokenEnd = Text.find_last_not_of(" \t");
  std::string Decoded;
  if (TokenStart == std::string::npos ||
      !DecodeCredentialToken(Text.substr(TokenStart, TokenEnd + 1 - TokenStart), Decoded))
    RaiseHttpError(401, "Login required");
  // Split at the first colon, so a password may itself hold colons.
  const size_t Colon = Decoded.find(':');
  if (Colon == std::string::npos)
    RaiseHttpError(401, "Login required");
  if (Decoded.find('\0') != std::string::npos)
    RaiseHttpError(403, "Forbidden");
  UserName = Decoded.substr(0, Colon);
  Password = Decoded.substr(Colon + 1);
  return true;
}
