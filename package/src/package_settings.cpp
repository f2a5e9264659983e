/*
 * Turns the text values of one settings section into a fixed-size key and IV and a list of
 * fingerprints. Values are trimmed and lower-cased before they are checked, so upper-case digits
 * and surrounding blanks are accepted. Key and IV must both parse for the result to be usable, and
 * a bad one is named in the problem text, while a malformed fingerprint is dropped without a
 * message.
 */
#include "package_settings.h"

#include "platform/hex_text.h"

#include "platform/settings.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

namespace uce {

namespace {
constexpr char kSection[] = "package";

std::string trimLower(std::string s) {
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

PackageSecrets::~PackageSecrets() {
    // OPENSSL_cleanse, because a plain memset on memory about to die may be optimised away.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
}

bool PackageSecrets::Trusts(const std::string& fingerprint) const {
    // The comparison is exact and the list holds lower-case text, so an upper-case fingerprint
    // does not match.
    return !fingerprint.empty() && std::find(trustedKeys.begin(), trustedKeys.end(), fingerprint) != trustedKeys.end();
}

bool ParseHex16(const std::string& text, uint8_t out[16]) {
    const std::string t = trimLower(text);
    return t.size() == 32 && platform::IsHexText(t) && platform::HexToBytes(t, out, 16) == 16;
}

PackageSecrets LoadPackageSecrets(const platform::Settings& settings) {
    PackageSecrets s;
    // No built-in fallback: the cipher values live in the settings file only.
    std::string keyText = settings.Get(kSection, "aes_key");
    std::string ivText = settings.Get(kSection, "aes_iv");
    // Both values are judged before usable is set, so the problem text can name two faults, joined
    // by "; ".
    const auto judge = [&s](const std::string& text, uint8_t out[16], const char* name) {
        if (ParseHex16(text, out)) return true;
        if (!s.problem.empty()) s.problem += "; ";
        s.problem += std::string("[package] ") + name + (trimLower(text).empty() ? " is missing" : " is not 32 hex digits");
        return false;
    };
    const bool keyOk = judge(keyText, s.key, "aes_key");
    const bool ivOk = judge(ivText, s.iv, "aes_iv");
    s.usable = keyOk && ivOk;
    OPENSSL_cleanse(keyText.data(), keyText.size());
    OPENSSL_cleanse(ivText.data(), ivText.size());
    for (const auto& v : settings.Values(kSection, "trusted_key")) {
        const std::string fp = trimLower(v);
        if (fp.size() == 64 && platform::IsHexText(fp)) s.trustedKeys.push_back(fp);
    }
    return s;
}

PackageSecrets LoadPackageSecrets() { return LoadPackageSecrets(platform::Settings::Load()); }

}  // namespace uce
