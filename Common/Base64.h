#pragma once
// Base64 (RFC 4648, padded with "="), as mail and HTTP Basic credentials
// carry it.

#include <string>

// Base64 of Text, and back; the decoder skips whatever is not of the
// alphabet (padding, line breaks).
std::string Base64Encode(const std::string &Text);
std::string Base64Decode(const std::string &Text);
