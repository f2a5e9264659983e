#pragma once
// Tests of a program that carries its package: the program with a small demo package appended,
// written as "Kalvo" in the test's folder beside an empty work folder "work", the demo key trusted
// by the test's settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "demo_package.h"
#include "testsupport/test_env.h"

namespace demo_test {

struct PackagedProgram {
    std::string path;  // <test folder>/Kalvo
    std::string work;  // <test folder>/work
    demopkg::DemoPackage package;
};

// Small images: the steps are the same, the bytes fewer. Use with ASSERT_NO_FATAL_FAILURE.
inline void WritePackagedProgram(const testsupport::TestEnv& env, const std::string& program, int kind,
                                 std::optional<PackagedProgram>& out) {
    std::string error;
    const auto fingerprint = mkpackage::FingerprintFromPem(mkpackage::DemoKeyPath(), &error);
    ASSERT_TRUE(fingerprint) << error;
    env.writeSettings("[package]\ntrusted_key = " + *fingerprint + "\n");

    demopkg::DemoOptions o;
    o.kind = kind;
    o.seed = 5;
    o.scale = 0.02;
    auto package = demopkg::BuildDemoPackage(o, &error);
    ASSERT_TRUE(package) << error;
    const std::string bytes = testsupport::ReadFile(program);
    package->recipe.prefix.assign(bytes.begin(), bytes.end());
    const auto packaged = mkpackage::BuildPackage(package->recipe, &error);
    ASSERT_TRUE(packaged) << error;
    package->recipe.prefix.clear();
    PackagedProgram p{env.dir() / "Kalvo", env.dir() / "work", std::move(*package)};
    testsupport::WriteFile(p.path, std::string(packaged->begin(), packaged->end()));
    ASSERT_EQ(::chmod(p.path.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(p.work.c_str(), 0700), 0);
    out = std::move(p);
}

// The options that build the same package again.
inline std::vector<std::string> PackageOptions(int kind) {
    return {"--kind", std::to_string(kind), "--seed", "5", "--scale", "0.02"};
}

}  // namespace demo_test
