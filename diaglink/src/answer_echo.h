#pragma once
// What an answer must repeat from its request, beyond the first byte, to count as its answer: a
// late or stray answer of the same kind (another NV item, another file offset) is told apart by
// the fields it echoes, and the wait for the right one goes on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace diaglink {

class EchoRule {
public:
    // Bytes [requestAt, requestAt + length) of the request must stand at answerAt in the answer.
    constexpr EchoRule& Same(uint16_t requestAt, uint16_t answerAt, uint16_t length) {
        if (count_ < fields_.size()) fields_[count_++] = {requestAt, answerAt, length};
        return *this;
    }
    // An answer too short to show a field is not recognisably this request's answer either.
    bool Matches(const uint8_t* request, size_t requestLength, const uint8_t* answer, size_t answerLength) const {
        for (size_t i = 0; i < count_; ++i) {
            const Field& f = fields_[i];
            if (size_t{f.requestAt} + f.length > requestLength || size_t{f.answerAt} + f.length > answerLength) return false;
            if (std::memcmp(request + f.requestAt, answer + f.answerAt, f.length) != 0) return false;
        }
        return true;
    }

private:
    struct Field {
        uint16_t requestAt = 0, answerAt = 0, length = 0;
    };
    std::array<Field, 3> fields_{};
    size_t count_ = 0;
};

}  // namespace diaglink
