#pragma once
// The Basic login of an HTTP request, read from its "Authorization" header
// (RFC 7617) for the service's HTTP front (Core/HttpServer.h).

#include <string>

struct MHD_Connection;

// Reads Basic credentials from the "Authorization" header. False when there
// is no such header. The scheme's name is matched in any letter case; a
// header of another scheme, or one that cannot be read (no Base64 token, no
// colon in it), is refused with 401 before anything else looks at the
// request. Credentials that did come but cannot be taken as they stand (a
// NUL byte in them, which a C text would cut short) are refused with 403
// "Forbidden", as a wrong password is.
bool ReadBasicCredentials(MHD_Connection *Connection, std::string &UserName,
                          std::string &Password);
