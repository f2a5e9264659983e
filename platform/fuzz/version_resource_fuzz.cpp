// Fuzzes the PE walk down to the version resource and the VS_VERSIONINFO tree walk. The input is
// read both as a whole PE image and as a version block, so each reader gets hostile bytes directly.
#include "pe_resource.h"
#include "platform/version_info.h"

#include <cstdint>
#include <cstdlib>

namespace {

volatile size_t sink;

void WalkBlock(const std::vector<uint8_t>& block) {
    platform::pe::FixedFileInfo fixed;
    sink = sink + platform::pe::ReadFixedFileInfo(block, fixed);
    for (const auto& table : platform::pe::ListStringTables(block))
        for (const auto& [key, value] : table.entries) sink = sink + key.size() + value.size();
    const platform::CVFXVersionInfo info(1200, 1033);
    std::string text;
    for (size_t size : {size_t{1}, size_t{2}, size_t{256}})
        if (info.QueryStringValue(block, "ProductVersion", text, size) && text.size() > 4 * size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> resource;
    const platform::pe::MemorySource image(data, size);
    const auto found = platform::pe::FindVersionResource(image, resource);
    if (found != platform::pe::ResourceResult::Found && !resource.empty()) std::abort();
    if (resource.size() > platform::pe::kMaxVersionResource) std::abort();
    WalkBlock(resource);
    WalkBlock(std::vector<uint8_t>(data, data + size));
    return 0;
}
