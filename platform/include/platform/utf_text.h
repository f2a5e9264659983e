#pragma once
// UTF-8 and UTF-16 conversions for the program's narrow text (UTF-8 here, where the phone's tools
// used the Windows code page) and the phone's UTF-16 fields. Conversions never fail: what is not
// well-formed becomes U+FFFD, so any byte string gives a text.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Each maximal ill-formed part of the input (a stray byte, a truncated or overlong sequence, an
// encoded surrogate, a value above U+10FFFF) becomes one U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// A surrogate without its partner becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view units);

// The longest prefix of well-formed UTF-8 text, at most maxBytes long, that ends on a character
// boundary.
size_t Utf8PrefixLength(std::string_view text, size_t maxBytes);
// The longest prefix of UTF-16 units, at most maxUnits long, that does not part a surrogate pair.
size_t Utf16PrefixLength(std::u16string_view units, size_t maxUnits);

}  // namespace platform
