#pragma once
// Descriptor-level helpers shared by every writer of whole files.
#include <cstddef>
#include <cstdint>

namespace platform {

// Writes every byte (retrying short writes and EINTR, pieces of at most 1 GiB); false on any
// error or a write that makes no progress.
bool WriteAllFd(int fd, const void* data, uint64_t size);

}  // namespace platform
