#pragma once
// Standard base64 (the "+/" alphabet, completed with "="), over libsodium's
// codec.

#include <optional>
#include <string>
#include <string_view>

namespace base {

// The padded base64 text of bytes.
std::string base64_encode(std::string_view bytes);

// The bytes of padded base64 text; none for anything else: a character
// outside the alphabet (white space included), missing or misplaced
// padding, or bits left over in the last character.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace base
