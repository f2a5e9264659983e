#pragma once
// The version record of a package's AMSS image and the phone's model string share one form: a
// tag, "!", then ";"-separated tokens (2 unused, 3 model name, 4 version number, 5 version text,
// 6 software key, possibly more).
#include <cstddef>
#include <string>
#include <vector>

namespace engine {

// The tokens in order, tokens[0] being the tag: the text up to the first "!" and then the pieces
// between ";" (empty pieces kept). A text without "!" is a tag alone. At most maxTokens.
std::vector<std::string> SplitVersionRecord(const std::string& text, size_t maxTokens = 7);

// Token n (1-based) or nullptr when the record does not reach it.
inline const std::string* VersionToken(const std::vector<std::string>& tokens, size_t n) {
    return n >= 1 && n <= tokens.size() ? &tokens[n - 1] : nullptr;
}

}  // namespace engine
