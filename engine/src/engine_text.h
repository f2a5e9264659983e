#pragma once
// Small text helpers the engine's steps share.
#include <cctype>
#include <climits>
#include <string>
#include <string_view>

namespace engine {

// Without leading and trailing blanks (space, tab, CR, LF, VT, FF).
inline std::string Trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// The text with ASCII letters in lower case.
inline std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One number at cursor as "%d" reads it: white space, a sign, at least one digit, within an int.
// On success cursor moves past it; otherwise neither cursor nor value changes.
inline bool ReadDecimal(const char*& cursor, int& value) {
    const char* p = cursor;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    long long n = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        n = n * 10 + (*p - '0');
        if (n > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (negative) n = -n;
    if (n > INT_MAX) return false;
    value = static_cast<int>(n);
    cursor = p;
    return true;
}

}  // namespace engine
