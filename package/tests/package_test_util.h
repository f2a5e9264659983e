#pragma once
// Helpers shared by the package tests: the openssl command as an oracle, fixture keys,
// settings that trust the demo key, and a recorder for the progress callback.
#include "package_builder.h"
#include "testsupport/test_env.h"
#include "uce.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pkgtest {

using Bytes = mkpackage::Bytes;

// Runs a shell command; its exit status, with standard output in *out when given.
int Shell(const std::string& command, std::string* out = nullptr);
std::string Hex(const Bytes& b);
Bytes FromHex(const std::string& hex);
Bytes RandomBytes(size_t n, unsigned seed);
void WriteBytes(const std::string& path, const Bytes& bytes);
Bytes ReadBytes(const std::string& path);

std::string FixtureKey(const std::string& name);  // package/tests/keys/<name>
std::string DemoKey();

// Settings with the default cipher values and trust in the given key fingerprints.
std::string SettingsText(const std::vector<std::string>& trusted, const std::string& extra = {});
std::string DemoFingerprint();

// A package recipe of the given kind with the demo key and default cipher values.
mkpackage::PackageRecipe Recipe(int kind);

struct Call {
    int status;
    std::string name;
    const void* data;
    int size;
    int type;
    int partPercent;
    int totalPercent;
};
// Records every callback into Calls() from the moment it is installed.
void RecordCalls();
std::vector<Call>& Calls();
// Call i of Calls() handed over exactly these bytes in memory: its size and every byte.
testing::AssertionResult DeliveredInMemory(size_t i, const Bytes& bytes);

}  // namespace pkgtest
