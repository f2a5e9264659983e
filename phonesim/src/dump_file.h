#pragma once
// Writes one file of a state dump whole; a failure throws, naming the file.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace phonesim {

inline void WriteDumpFile(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    size_t written = size == 0 ? 0 : std::fwrite(data, 1, size, f);
    if (std::fclose(f) != 0 || written != size) throw std::runtime_error("cannot write " + path);
}

}  // namespace phonesim
