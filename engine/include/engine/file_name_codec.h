#pragma once
// Phone (EFS) file names are UTF-16 and may carry the attributes r and h; names on the PC keep to
// a small safe set. The escaped form writes each run of unsafe characters as "~", a count '1' to
// '9' and three base-41 symbols per character, after optional "~r" and "~h" prefixes.
#include <optional>
#include <string>
#include <string_view>

namespace engine {

class CFileNameCodec {
public:
    CFileNameCodec();
    ~CFileNameCodec();

    // UTF-16 name -> escaped form (no attribute prefixes).
    std::string Escape(std::u16string_view name) const;
    // Escaped form -> UTF-16 name. A group cut off before its symbols end, or one whose symbols
    // exceed a 16-bit value, refuses the whole name (empty); a stray character is skipped.
    std::u16string Unescape(std::string_view text) const;
    // The three symbols of v, most significant first.
    std::string EncodeChar(char16_t v) const;
    // The value of the first three symbols (a symbol outside the alphabet counts as 0); nothing
    // when fewer than three are given or the value does not fit 16 bits.
    std::optional<char16_t> DecodeChar(std::string_view symbols) const;

    bool IsSafeChar(char c) const;
    bool IsSafeText(std::string_view text) const;
    bool IsSafeWideText(std::u16string_view text) const;

    // The attribute letters of the "~r" / "~h" pairs at positions 0 and 2, in that order.
    std::string ParseAttributes(std::string_view text) const;
    // Escaped form with prefixes -> UTF-16 name; attrs receives the attribute text. An attribute
    // text other than "", "r", "h", "rh" or "hr" gives an empty name.
    std::u16string ToWide(std::string_view text, std::string& attrs) const;
    // UTF-16 name -> escaped form behind the prefixes that attrs names ("~r" before "~h").
    std::string FromWide(std::u16string_view name, std::string_view attrs) const;
    // Escaped form -> the phone's UTF-8 name.
    std::string EncodeUTF8(std::string_view text, std::string& attrs) const;
    // The phone's UTF-8 name -> escaped form with prefixes.
    std::string DecodeUTF8(std::string_view utf8, std::string_view attrs) const;

private:
    std::string digits_;  // the 41 symbols, index 0 to 40
    std::string safe_;    // the 67 characters a PC-side name keeps as they are
};

}  // namespace engine
