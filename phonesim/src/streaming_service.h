#pragma once
// The flash programmer's streaming protocol, once Go has started it from RAM (the port's
// streaming mode). For now it takes every request and answers none; the phone logs them.
#include "service.h"

namespace phonesim {

class StreamingService : public Service {
public:
    Answer answer(const Bytes& request, const Inbound& in) override;
};

}  // namespace phonesim
