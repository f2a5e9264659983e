/*
 * Splits a version record in one pass from left to right, ending at the token limit or the last
 * piece.
 */
#include "version_record.h"

namespace engine {

std::vector<std::string> SplitVersionRecord(const std::string& text, size_t maxTokens) {
    std::vector<std::string> tokens;
    if (maxTokens == 0) return tokens;
    const size_t bang = text.find('!');
    tokens.push_back(text.substr(0, bang));
    if (bang == std::string::npos) return tokens;
    for (size_t at = bang + 1; tokens.size() < maxTokens;) {
        const size_t semi = text.find(';', at);
        // With maxTokens 2, "T!a;b" gives "T" and "a"; the rest is dropped.
        tokens.push_back(text.substr(at, semi == std::string::npos ? std::string::npos : semi - at));
        if (semi == std::string::npos) break;
        at = semi + 1;
    }
    return tokens;
}

}  // namespace engine
