#pragma once
// The two programs' engines side by side in the test's own folders (the engine's rigs with the
// engine of the program a test names), the service engine's hooks within reach, and the packages
// the tests give it.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine_rig.h"
#include "package_builder.h"
#include "service/service_update_engine.h"
#include "test_package.h"
#include "testsupport/test_env.h"

namespace servicetest {

using Bytes = mkpackage::Bytes;
using Message = std::pair<int, std::string>;
using enginetest::Reports;

enum class Program { EndUser, Service };

inline const char* NameOf(Program p) { return p == Program::Service ? "service" : "end user"; }

// The service engine with its hooks public, for the tests that call them one at a time.
class ServiceProbe : public service::ServiceUpdateEngine {
public:
    using ServiceUpdateEngine::ServiceUpdateEngine;
    using CUpdateEngine::SearchForFiles;
    using ServiceUpdateEngine::BuildIdRead;
    using ServiceUpdateEngine::CheckNewSoftwareAgainstPhone;
    using ServiceUpdateEngine::CloseExtensions;
    using ServiceUpdateEngine::DownloadModeCheck;
    using ServiceUpdateEngine::ImeiUnreadableAfterCefs;
    using ServiceUpdateEngine::NvRestoreBelowBar;
    using ServiceUpdateEngine::ProgrammerReady;
};

inline enginetest::EngineMaker MakerFor(Program p) {
    if (p == Program::Service) return [] { return std::unique_ptr<engine::CUpdateEngine>(std::make_unique<ServiceProbe>()); };
    return [] { return std::make_unique<engine::CUpdateEngine>(); };
}

// The service engine of a rig made for Program::Service.
inline ServiceProbe& Probe(engine::CUpdateEngine& e) { return dynamic_cast<ServiceProbe&>(e); }

inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The messages sent so far (reports with a text), in order.
inline std::vector<Message> Messages() {
    std::vector<Message> out;
    for (const enginetest::Report& r : Reports::Get().All())
        if (!r.text.empty()) out.emplace_back(r.code, r.text);
    return out;
}

// Only the messages with one of these codes.
inline std::vector<Message> MessagesOf(const std::vector<int>& codes) {
    std::vector<Message> out;
    for (const Message& m : Messages())
        if (std::find(codes.begin(), codes.end(), m.first) != codes.end()) out.push_back(m);
    return out;
}

// The settings trust the demo key, which signs the enciphered kinds.
inline void TrustDemoKey(const testsupport::TestEnv& env) {
    std::string error;
    const auto fingerprint = mkpackage::FingerprintFromPem(mkpackage::DemoKeyPath(), &error);
    env.writeSettings("[package]\ntrusted_key = " + fingerprint.value_or("") + "\n");
}

// A package's bytes, with prefix (a program's bytes) in front of it.
inline std::string PackageBytes(int kind, std::vector<mkpackage::Part> parts,
                                std::vector<mkpackage::Operation> operations = {{2, "Software"}},
                                const std::string& prefix = {}) {
    std::string error;
    const auto bytes = enginetest::DemoValuesPackage(kind, std::move(parts), std::move(operations), prefix, &error);
    if (!bytes) throw std::runtime_error(error);
    return std::string(bytes->begin(), bytes->end());
}

// The file name of a path.
inline std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace servicetest
