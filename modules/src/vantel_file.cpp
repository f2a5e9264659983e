// The customisation file ("vantel.vt") and the NV array's way into the phone. The file is the NV
// array as records: plain items {id, size, data}, then the named list, each entry as {FFFFFFFF,
// name length, name, size, data}, a phone file's entry followed by its attribute record {size,
// data}. All numbers are 32-bit little-endian; there is no header, count or checksum.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/zip_archive.h"
#include "modules/vantel_python_module.h"
#include "platform/file_io.h"
#include "platform/private_file.h"
#include "vantel_local_copies.h"

namespace modules {

namespace {

constexpr std::uint32_t kNamedMarker = 0xFFFFFFFF;
constexpr const char* kDefaultVantelFile = "vantel.vt";
// Far above any real customisation file (a few hundred items and small phone files).
constexpr std::uint64_t kMaxVantelFileSize = 64u << 20;

// An array item's data (index byte first) goes from byte 3 of the request to its status word.
constexpr std::size_t kArrayDataOffset = 3;
constexpr std::size_t kMaxArrayItemData = CVantelPhoneLayer::kNvRawPacketSize - kArrayDataOffset;
constexpr std::uint16_t kNvInactiveStatus = 5;
// What a phone answers to an item that does not fit its packet: a bad parameter.
constexpr std::uint16_t kNvBadParameterStatus = 6;
constexpr int kNvWriteFailed = -530;

// An array item's name is "ARRAY#<id>#<index>#": its first '#'-separated part is "ARRAY".
bool IsArrayName(std::string_view name) { return name.substr(0, name.find('#')) == "ARRAY"; }

// The decimal NV id in an array item's name, or -1 when it is no 16-bit id.
int ArrayNameId(std::string_view name) {
    const std::size_t first = name.find('#');
    if (first == std::string_view::npos) return -1;
    const std::string_view rest = name.substr(first + 1);
    const int id = nvtools::ParseDecimal(rest.substr(0, rest.find('#')));
    return id >= 0 && id <= 0xFFFF ? id : -1;
}

// An item without a buffer has no bytes.
std::uint32_t ItemSize(const nvtools::CNVItem& item) {
    return item.GetData() != nullptr && item.GetSize() > 0 ? static_cast<std::uint32_t>(item.GetSize()) : 0;
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void PutBytes(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t size) {
    if (size > 0) out.insert(out.end(), data, data + size);
}

void PutSizedData(std::vector<std::uint8_t>& out, const nvtools::CNVItem* item) {
    const std::uint32_t size = item != nullptr ? ItemSize(*item) : 0;
    PutU32(out, size);
    if (size > 0) PutBytes(out, item->GetData(), size);
}

// The file's bytes, every length taken only when that many bytes are left.
class RecordReader {
public:
    explicit RecordReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    bool AtEnd() const { return at_ == bytes_.size(); }
    bool U32(std::uint32_t& value) {
        if (Left() < 4) return false;
        value = 0;
        for (int i = 3; i >= 0; --i) value = value << 8 | bytes_[at_ + static_cast<std::size_t>(i)];
        at_ += 4;
        return true;
    }
    // A length, then that many bytes.
    bool Sized(const std::uint8_t*& data, std::uint32_t& size) {
        if (!U32(size) || size > Left()) return false;
        data = bytes_.data() + at_;
        at_ += size;
        return true;
    }

private:
    std::size_t Left() const { return bytes_.size() - at_; }
    const std::vector<std::uint8_t>& bytes_;
    std::size_t at_ = 0;
};

// The records of a whole file into the two lists; false for a file that ends inside a record.
bool ParseVantelFile(const std::vector<std::uint8_t>& bytes, nvtools::CNVItemList& items,
                     nvtools::CNVItemList& named) {
    RecordReader reader(bytes);
    while (!reader.AtEnd()) {
        std::uint32_t first = 0;
        const std::uint8_t* data = nullptr;
        std::uint32_t size = 0;
        if (!reader.U32(first)) return false;
        if (first != kNamedMarker) {
            if (!reader.Sized(data, size)) return false;
            items.Add(nvtools::CNVItem(data, static_cast<std::int32_t>(size), static_cast<std::int32_t>(first)));
            continue;
        }
        const std::uint8_t* nameBytes = nullptr;
        std::uint32_t nameSize = 0;
        if (!reader.Sized(nameBytes, nameSize) || !reader.Sized(data, size)) return false;
        const std::string_view name(reinterpret_cast<const char*>(nameBytes), nameSize);
        named.Add(nvtools::CNVItem(data, static_cast<std::int32_t>(size), name));
        if (IsArrayName(name)) continue;
        if (!reader.Sized(data, size)) return false;
        named.Add(nvtools::CNVItem(data, static_cast<std::int32_t>(size), std::string_view()));
    }
    return true;
}

// Writes a local copy as a new private file.
bool WriteLocalFile(const std::string& path, const nvtools::CNVItem* item) {
    platform::UniqueFd file(platform::OpenPrivateFileForWrite(path, true));
    if (!file.valid()) return false;
    const std::uint32_t size = item != nullptr ? ItemSize(*item) : 0;
    return (size == 0 || platform::WriteAllFd(file.get(), item->GetData(), size)) && file.close();
}

}  // namespace

bool CVantelPythonModule::OnCmdNV_Array2VantelFile(const std::string& fileName) {
    WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: OnCmdNV_Array2VantelFile()...");
    SetStatus(VantelCommand::FileWrite, 0);
    const auto fail = [this](int code) {
        if (code != 0) SetError(code);
        SetStatus(VantelCommand::FileWrite, -1);
        return false;
    };
    if (IsAbortSet() || GetCommandStatus(VantelCommand::ConvertPlainIni) < 0) return fail(0);

    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < itemList_.GetCount(); ++i) {
        const nvtools::CNVItem& item = *itemList_.GetAtPtr(i);
        PutU32(bytes, static_cast<std::uint32_t>(item.GetId()));
        PutSizedData(bytes, &item);
    }
    for (int i = 0; i < namedList_.GetCount(); ++i) {
        const nvtools::CNVItem& entry = *namedList_.GetAtPtr(i);
        const std::string& name = entry.Name();
        PutU32(bytes, kNamedMarker);
        PutU32(bytes, static_cast<std::uint32_t>(name.size()));
        PutBytes(bytes, reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
        PutSizedData(bytes, &entry);
        if (IsArrayName(name)) continue;
        // A phone file's attribute record follows it; one missing at the list's end is empty.
        ++i;
        PutSizedData(bytes, i < namedList_.GetCount() ? namedList_.GetAtPtr(i) : nullptr);
    }

    // Written beside its destination and renamed over it once synced: a failed write never
    // leaves a partial file, and a link at the name is replaced, not written through.
    platform::ReplacingFile file;
    if (!file.Open(fileName.empty() ? kDefaultVantelFile : fileName) ||
        !platform::WriteAllFd(file.fd(), bytes.data(), bytes.size()) || !file.Commit())
        return fail(-231);
    WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: OnCmdNV_Array2VantelFile(): DONE");
    SetStatus(VantelCommand::FileWrite, 1);
    return true;
}

bool CVantelPythonModule::OnCmdVantelFile2NV_Array(const std::string& fileName) {
    WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: OnCmdVantelFile2NV_Array()...");
    SetStatus(VantelCommand::FileRead, 0);
    if (IsAbortSet()) {
        SetStatus(VantelCommand::FileRead, -1);
        return false;
    }
    // The file replaces the whole NV array: a failed conversion before it no longer speaks for it.
    itemList_.RemoveAll();
    namedList_.RemoveAll();
    if (GetCommandStatus(VantelCommand::ConvertPlainIni) < 0) SetStatus(VantelCommand::ConvertPlainIni, 0);
    std::vector<std::uint8_t> bytes;
    // A file that ends inside a record is refused whole: no partial array is ever sent.
    if (platform::ReadRegularFile(fileName, kMaxVantelFileSize, bytes) != platform::OpenReadResult::Ok ||
        !ParseVantelFile(bytes, itemList_, namedList_)) {
        itemList_.RemoveAll();
        namedList_.RemoveAll();
        SetError(-232);
        SetStatus(VantelCommand::FileRead, -1);
        return false;
    }
    WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: OnCmdVantelFile2NV_Array(): DONE");
    SetStatus(VantelCommand::FileRead, 1);
    return true;
}

bool CVantelPythonModule::OnCmdNV_Array2Mobile() {
    WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: OnCmdNV_Array2Mobile()...");
    SetStatus(VantelCommand::NvArrayDownload, 0);
    const auto fail = [this] {
        SetStatus(VantelCommand::NvArrayDownload, -1);
        return false;
    };
    // A request that got no answer: the phone is gone, and so is the rest of the download.
    const auto transportFailed = [&](int id) {
        currentKey_.clear();
        currentNvId_ = id;
        SetPhoneState(kPhoneNotConnected);
        SetError(kNvWriteFailed);
        return fail();
    };
    // The phone refused an item; the download goes on. True for an item that was not active,
    // which is sent once more.
    const auto refused = [this](int id, std::uint16_t status) {
        currentKey_.clear();
        currentNvId_ = id;
        if (status != kNvInactiveStatus) SetError(kNvWriteFailed - status);
        return status == kNvInactiveStatus;
    };
    if (PhoneUnusable() || IsAbortSet() || GetCommandStatus(VantelCommand::ConvertPlainIni) < 0 ||
        GetCommandStatus(VantelCommand::FileRead) < 0)
        return fail();

    const int total = itemList_.GetCount() + namedList_.GetCount() / 2;
    ReportProgress(total, 0);
    int count = 0;
    const auto counted = [&] {
        if (++count % 10 == 0) ReportProgress(total, count);
    };

    for (int i = 0; i < itemList_.GetCount(); ++i) {
        const nvtools::CNVItem& item = *itemList_.GetAtPtr(i);
        const int id = item.GetId();
        const std::uint32_t size = ItemSize(item);
        // An item that does not fit the phone's packet (or has no 16-bit id) is refused as the
        // phone would refuse it; it never reaches a request.
        if (size > static_cast<std::uint32_t>(kNvPacketDataSize) || id < 0 || id > 0xFFFF) {
            refused(id, kNvBadParameterStatus);
        } else {
            std::array<std::uint8_t, kNvPacketDataSize> data{};
            std::copy_n(item.GetData(), size, data.begin());
            std::uint16_t status = 0;
            if (!phoneLayer_->NvWrite(id, data.data(), static_cast<int>(size), &status))
                return transportFailed(id);
            if (status != 0 && refused(id, status)) {
                std::uint16_t again = 0;
                phoneLayer_->NvWrite(id, data.data(), static_cast<int>(size), &again);
            }
        }
        counted();
        if (IsAbortSet()) return fail();
    }

    engine::PrivateTempFolder copies;
    for (int i = 0; i < namedList_.GetCount(); ++i) {
        const nvtools::CNVItem& entry = *namedList_.GetAtPtr(i);
        const std::string& name = entry.Name();
        if (IsArrayName(name)) {
            const int id = ArrayNameId(name);
            const std::uint32_t size = ItemSize(entry);
            if (size > kMaxArrayItemData || id < 0) {
                refused(id, kNvBadParameterStatus);
                continue;
            }
            CVantelPhoneLayer::NvRawPacket request = CVantelPhoneLayer::MakeNvRawPacket(CVantelPhoneLayer::kNvRawWrite, id);
            std::copy_n(entry.GetData(), size, request.begin() + kArrayDataOffset);
            CVantelPhoneLayer::NvRawPacket response{};
            std::uint8_t status = 0;
            // A short answer, or one for another item or element, is as good as none.
            if (!phoneLayer_->ExchangeNvRaw(request, response, status)) return transportFailed(id);
            if (status != 0 && refused(id, status)) phoneLayer_->ExchangeNvRaw(request, response, status);
            continue;
        }

        // A phone file: its copy and the attribute record's go through the private folder.
        const nvtools::CNVItem* attribute = i + 1 < namedList_.GetCount() ? namedList_.GetAtPtr(i + 1) : nullptr;
        ++i;
        if (copies.path().empty() && !CreateLocalCopyFolder(copies, savedFolder_)) {
            SetError(-238);
            return fail();
        }
        const std::string local = copies.path() + "/" + LocalCopyName(name);
        const bool written = WriteLocalFile(local, &entry) && WriteLocalFile(local + ".att", attribute);
        if (written && !phoneLayer_->EfsWrite(local, name)) {
            MakePhoneFolders(phoneLayer_.get(), name);
            if (!phoneLayer_->EfsWrite(local, name)) SetError(-550);
        }
        ::unlink(local.c_str());
        ::unlink((local + ".att").c_str());
        if (!written) {
            SetError(-238);
            return fail();
        }
        counted();
        if (IsAbortSet()) return fail();
    }
    copies.Remove();

    ReportProgress(total, total);
    WriteModuleLog(kPhoneLogLevel, "VantelPythonModule: OnCmdNV_Array2Mobile(): DONE");
    SetStatus(VantelCommand::NvArrayDownload, 1);
    return true;
}

}  // namespace modules
