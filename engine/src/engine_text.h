#pragma once
// Small text helpers the engine's steps share.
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

}  // namespace engine
