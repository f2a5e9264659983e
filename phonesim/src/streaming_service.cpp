#include "streaming_service.h"

namespace phonesim {

Answer StreamingService::answer(const Bytes&, const Inbound&) { return {}; }

}  // namespace phonesim
