#pragma once
// The flash programmer's streaming protocol, once Go has started it from RAM (the port's
// streaming mode): Hello, no operation, security mode, partition table, images opened, filled by
// stream writes at little-endian offsets and closed, and reset. What the host sends is kept in a
// record for tests; malformed and unknown requests answer an error frame.
#include <optional>
#include <string>
#include <vector>

#include "service.h"
#include "sparse_ram.h"

namespace phonesim {

class StreamingService : public Service {
public:
    Answer answer(const Bytes& request, const Inbound& in) override;

    void setParams(ProgrammerParams params) { params_ = std::move(params); }
    const ProgrammerParams& params() const { return params_; }
    // Without data, each image's data stays empty (its size is imageSize()): a dump need not
    // copy what may be many megabytes.
    ProgrammerRecord record(bool withData = true) const;
    uint64_t imageSize(size_t image) const { return image < data_.size() ? data_[image].extent() : 0; }
    void clearRecord();
    // A programmer started afresh (by Go, or a phone that starts again) has no image open and
    // has taken no software yet.
    void restart() {
        open_.reset();
        amss_.reset();
        cefs_ = false;
    }
    // Whether a CEFS image was opened since the programmer started.
    bool tookCefsImage() const { return cefs_; }
    // The version record of the AMSS image taken since the programmer started (the last one
    // opened), nullopt when none came or it holds no record.
    std::optional<std::string> newVersionRecord() const;
    // Stream-write data bytes stored since the phone was made; never cleared.
    uint64_t bytesTaken() const { return bytesTaken_; }
    const SparseRam& imageData(size_t image) const { return data_.at(image); }
    size_t maxOutstanding() const { return maxOutstanding_; }
    int windowOverruns() const { return overruns_; }

    static Bytes WrittenPacket(uint32_t offset);
    static Bytes ErrorPacket(uint8_t code, uint8_t e1, uint8_t e2, uint8_t e3);
    static Bytes LogPacket(const std::string& text);

private:
    Answer hello(const Bytes& request) const;
    Answer open(const Bytes& request);
    Answer write(const Bytes& request);
    Answer close();
    Answer error(uint8_t command, uint8_t code) const;
    void countInFlight(const Inbound& in);

    ProgrammerParams params_;
    ProgrammerRecord record_;      // the images' data is filled in by record()
    std::vector<SparseRam> data_;  // the bytes written into each image of record_.images
    std::optional<size_t> open_;   // the open image, an index into both
    std::optional<size_t> amss_;   // the AMSS image opened since the programmer started
    bool cefs_ = false;            // a CEFS image opened since then
    uint64_t bytesTaken_ = 0;
    size_t maxOutstanding_ = 0;
    int overruns_ = 0;
};

}  // namespace phonesim
