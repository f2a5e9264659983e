#pragma once
// Types shared by the phone contexts and their callers.
#include <cstdint>

namespace diaglink {

// Opaque handle of a phone context; nullptr means failure.
using ResourceContext = void*;
// Receives every packet of 2 bytes or more (check bytes still at the end when it came framed), on
// the context's notification thread; the result is ignored.
using AsyncMessageCallBack = int (*)(uint32_t size, const uint8_t* bytes, ResourceContext user);

}  // namespace diaglink
