#pragma once
// An engine of either program with a package as its own file and a simulated phone that tells
// the identity the test gives it, pauses listed rather than slept, the libraries' waits short.
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "diag_ftm.h"
#include "engine/engine_factory.h"
#include "engine/package_codes.h"
#include "phonesim/phone.h"
#include "platform/clock.h"
#include "qlib.h"
#include "service_rig.h"
#include "streamdl/klib_profile.h"
#include "uce.h"

namespace servicetest {

using enginetest::PauseList;

// The phone's model string: "<tag>!<x>;<model>;<number>;<text>;<key>".
inline std::string PhoneRecord(const std::string& model, const std::string& number, const std::string& key) {
    return "SIM!x;" + model + ";" + number + ";text;" + key;
}
// The AMSS image's version record, whose text is a version of the maker's build prefix.
inline std::string PackageRecord(const std::string& model, const std::string& number, const std::string& key) {
    return "O'zapft is!x;" + model + ";" + number + ";Q6250K-ZRTA_1.2.3." + number + ";" + key;
}
// An AMSS image with the text at its record's place.
inline Bytes AmssWith(const std::string& text) {
    return ToBytes(std::string("\x7f" "ELF\x01\x02\0", 7) + text + std::string(1, '\0') + "tail");
}

struct PhoneRig : enginetest::EngineRig {
    PauseList pauseList;
    std::string program = path("program");
    phonesim::Phone phone{[this] {
        phonesim::PhoneOptions o;
        o.portDir = env.portDir();
        return o;
    }()};

    // make: the engine of program p made another way (the service engine with a stand-in module).
    explicit PhoneRig(Program p, const enginetest::EngineMaker& make = {}) : EngineRig(make ? make : MakerFor(p)) {
        TrustDemoKey(env);
        engine::SetOwnProgramPath(program);
        platform::SetSleeper(&pauseList);
        // Answers come at once; the generous ping time-out keeps a loaded machine green.
        diaglink::Diag_FTM::SetDefaultTimeOutTable({2000, 1000, 200, 1000, 6000, 2000, 10000});
        streamdl::KlibProfile klib = p == Program::Service ? streamdl::ServiceProfile() : streamdl::EndUserProfile();
        klib.replyWait = std::chrono::milliseconds(300);
        klib.lateReplyGrace = std::chrono::milliseconds(50);
        streamdl::SetProfile(klib);
        phone.setImei("312345678901234");
        phone.setCustomisation("CUST_ORANGE_PL_12.3");
        Reports::Get().Clear();
    }
    ~PhoneRig() {
        if (engine->modemHandle != nullptr) QLIB_DisconnectServer(engine->modemHandle);
        if (engine->diagHandle != nullptr) KLIB_ClosePort(engine->diagHandle);
        engine->modemHandle = engine->diagHandle = nullptr;
        phone.stop();
        engine::SetOwnProgramPath("");
        UCE_ClosePackage();
        streamdl::SetProfile(streamdl::EndUserProfile());
        diaglink::Diag_FTM::SetDefaultTimeOutTable(diaglink::Diag_FTM::kDefaultTimeOuts);
    }
    // The program's own file carries a package of files with these images and steps.
    void OwnPackage(const Bytes& amss, std::vector<mkpackage::Operation> steps = {{2, "Software"}}) {
        testsupport::WriteFile(program, PackageBytes(5,
                                                     {{"partition.mbn", engine::kPartitionTablePart, ToBytes("table")},
                                                      {"amsshd.mbn", engine::kAmssHeaderPart, ToBytes("header")},
                                                      {"amss.mbn", engine::kAmssPart, amss}},
                                                     std::move(steps), "\x7f" "ELF program"));
    }
    void BuildId(uint32_t mobileModel, const std::string& modelText, const std::string& swRevision = "SIM.1.0") {
        phonesim::BuildId id;
        id.mobileModel = mobileModel;
        id.modelText = modelText;
        id.swRevision = swRevision;
        phone.setBuildId(id);
    }
    bool Logged(const std::string& line) const { return Has(LogTexts(), line); }
};

}  // namespace servicetest
