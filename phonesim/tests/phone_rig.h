#pragma once
// A started phone in a test folder of its own, with a host port open on its diagnostic port.
#include <memory>

#include "host_port.h"
#include "phonesim/phone.h"
#include "testsupport/test_env.h"

namespace phonesim_test {

struct PhoneRig {
    testsupport::TestEnv env;
    phonesim::Phone phone;
    std::unique_ptr<HostPort> host;
    explicit PhoneRig(phonesim::PhoneOptions options = {}) : phone(std::move(options)) {
        phone.start();
        host = std::make_unique<HostPort>(phone.linkPath(phonesim::Port::Diag));
    }
};

}  // namespace phonesim_test
