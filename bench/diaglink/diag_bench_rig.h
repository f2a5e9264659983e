#pragma once
// The simulated phone in the benchmark's own port folder and an open context on its diagnostic
// port; shared by the link and the file-system benchmarks.
#include <memory>
#include <string>

#include "diag_ftm.h"
#include "phonesim/phone.h"
#include "testsupport/test_env.h"

namespace benchrig {

// A phone with only its diagnostic port, in the given port folder.
inline phonesim::PhoneOptions diagOnlyOptions(const std::string& portDir) {
    phonesim::PhoneOptions o;
    o.portDir = portDir;
    o.withModemPort = false;
    return o;
}

struct BenchRig {
    testsupport::TestEnv env;
    phonesim::Phone phone{diagOnlyOptions(env.portDir())};
    std::unique_ptr<diaglink::Diag_FTM> ftm;
    BenchRig() {
        phone.start();
        ftm = std::make_unique<diaglink::Diag_FTM>(phone.comNumber(phonesim::Port::Diag));
        ftm->OpenPort();
    }
};

}  // namespace benchrig
