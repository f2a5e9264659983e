#pragma once
// The boot loader's download protocol (the port's download mode): no operation, parameters,
// writes into RAM and Go, which starts the flash programmer. Fields are big-endian; every
// request but the parameter request is answered by ACK 02 or NAK 03 with a 16-bit reason.
// Requests are held to their exact sizes: a malformed one gets the "bad request" NAK.
#include <cstdint>
#include <optional>
#include <vector>

#include "service.h"
#include "sparse_ram.h"

namespace phonesim {

class BootLoaderService : public Service {
public:
    Answer answer(const Bytes& request, const Inbound& in) override;

    void setParams(BootLoaderParams params) { params_ = params; }
    const BootLoaderParams& params() const { return params_; }
    std::optional<Bytes> ramRead(uint32_t address, size_t length) const { return ram_.read(address, length); }
    const std::vector<RamWrite>& ramWrites() const { return writes_; }
    std::optional<uint32_t> goAddress() const { return go_; }
    int programmerStarts() const { return starts_; }
    void clearRam();

private:
    Answer write(const Bytes& request, bool wide);
    Answer go(const Bytes& request);
    Answer nak(uint16_t reason) const;

    BootLoaderParams params_;
    SparseRam ram_;
    std::vector<RamWrite> writes_;
    int writeRequests_ = 0;  // since the RAM was cleared, for refuseEvery
    std::optional<uint32_t> go_;
    int starts_ = 0;
};

}  // namespace phonesim
