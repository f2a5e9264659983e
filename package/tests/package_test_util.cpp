/*
 * Gives package tests shell access, byte and hex conversion, keys, settings text and package
 * recipes, and checks what the progress callback received. RecordCalls empties one process-wide
 * list and installs the recorder. Callbacks then append to that list, and DeliveredInMemory
 * compares an entry with the expected bytes. RecordCalls must therefore run before the operation
 * under test.
 */
#include "package_test_util.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include "platform/hex_text.h"
#include "platform/settings.h"
#include <sys/wait.h>

#ifndef PACKAGE_TEST_KEYS
#define PACKAGE_TEST_KEYS ""
#endif

namespace pkgtest {

int Shell(const std::string& command, std::string* out) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    // Reading to end of file before pclose keeps a command with much output from blocking on a
    // full pipe.
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int rc = pclose(p);
    if (out) *out = text;
    // A command ended by a signal has no exit status, so it gives -1, as a failed popen does.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Hex(const Bytes& b) { return platform::BytesToHex(b.data(), b.size()); }

Bytes FromHex(const std::string& hex) {
    Bytes out;
    // "0aff" gives 0A, FF; an odd last digit is dropped, and a pair that starts with no hex digit
    // makes stoul throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes RandomBytes(size_t n, unsigned seed) {
    // The standard fixes this generator's sequence, so a seed gives the same bytes on every run.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<uint8_t>(rng());
    return b;
}

void WriteBytes(const std::string& path, const Bytes& bytes) {
    testsupport::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

Bytes ReadBytes(const std::string& path) {
    const std::string s = testsupport::ReadFile(path);
    return Bytes(s.begin(), s.end());
}

std::string FixtureKey(const std::string& name) { return std::string(PACKAGE_TEST_KEYS) + "/" + name; }
std::string DemoKey() { return mkpackage::DemoKeyPath(); }

std::string DemoFingerprint() {
    std::string err;
    auto fp = mkpackage::FingerprintFromPem(DemoKey(), &err);
    if (!fp) throw std::runtime_error(err);
    return *fp;
}

std::string SettingsText(const std::vector<std::string>& trusted, const std::string& extra) {
    // The cipher values of the project's default settings; a later line in extra overrides them.
    const auto defaults = platform::Settings::LoadFile(mkpackage::DefaultSettingsPath());
    std::string s = "[package]\naes_key = " + defaults->Get("package", "aes_key") +
                    "\naes_iv = " + defaults->Get("package", "aes_iv") + "\n" + extra;
    // These lines follow extra directly, so a non-empty extra must end in a line feed and leave
    // the [package] section current. Two fingerprints become trusted_key0 and trusted_key1.
    for (size_t i = 0; i < trusted.size(); ++i) s += "trusted_key" + std::to_string(i) + " = " + trusted[i] + "\n";
    return s;
}

mkpackage::PackageRecipe Recipe(int kind) {
    mkpackage::PackageRecipe s;
    s.kind = kind;
    s.rsaKeyPem = DemoKey();
    s.aesKey = mkpackage::DefaultAesKey();
    s.aesIv = mkpackage::DefaultAesIv();
    s.version = "V1.2.3";
    return s;
}

std::vector<Call>& Calls() {
    static std::vector<Call> calls;
    return calls;
}

static int record(int status, const char* name, const void* data, int size, int type, int partPercent, int totalPercent) {
    // The name is copied but data stays a bare pointer, so the buffer must still be alive when
    // DeliveredInMemory reads it.
    Calls().push_back({status, name ? name : "", data, size, type, partPercent, totalPercent});
    return 0;
}

testing::AssertionResult DeliveredInMemory(size_t i, const Bytes& bytes) {
    if (i >= Calls().size()) return testing::AssertionFailure() << "only " << Calls().size() << " calls";
    const Call& c = Calls()[i];
    // Comparing sizes first keeps memcmp within the size the callback reported.
    if (c.size != static_cast<int>(bytes.size()))
        return testing::AssertionFailure() << "call " << i << " handed over " << c.size << " bytes, not " << bytes.size();
    if (!c.data || std::memcmp(c.data, bytes.data(), bytes.size()) != 0)
        return testing::AssertionFailure() << "call " << i << " handed over other bytes";
    return testing::AssertionSuccess();
}

void RecordCalls() {
    Calls().clear();
    UCE_SetCallback(&record);
}

}  // namespace pkgtest
