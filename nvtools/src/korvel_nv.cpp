// The worker's set-up and runs: backups by list or by id range, restores from a .brt file, a
// .brt image or the list it holds, in the build chosen at creation.
#include "nvtools/korvel_nv.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <string.h>

#include "klib.h"
#include "nvtools/brt_file.h"
#include "nvtools/item_list_text.h"
#include "platform/clock.h"
#include "platform/file_io.h"

namespace nvtools {

namespace {

constexpr const char* kRangeItemName = "Name not available";
constexpr const char* kLinkLogName = "QLog.txt";
constexpr uint32_t kLinkLogFlags = 14;
constexpr auto kConnectSettle = std::chrono::milliseconds(250);

// (a / b) x 100 in double precision, truncated toward zero.
int Percent(int a, int b) { return b > 0 ? static_cast<int>(static_cast<double>(a) / b * 100.0) : 0; }
// a x 100 / b in integers, as the customisation build computes it (not always equal to the above:
// 29 of 100 gives 29 here and 28 there).
int IntegerPercent(int a, int b) { return b > 0 ? static_cast<int>(static_cast<long long>(a) * 100 / b) : 0; }

short Saturated(int count) { return static_cast<short>(std::min(count, static_cast<int>(SHRT_MAX))); }

bool EndsLine(char c) { return c == '\n' || c == '\r'; }

void Wipe(std::string& secret) {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

CKorvelNV::CKorvelNV(NvWorkerBuild build) : build_(build) {}

CKorvelNV::~CKorvelNV() {
    Disconnect();
    ClearSPC();
}

void CKorvelNV::SetHandle(ResourceContext handle) {
    if (handle != handle_) Disconnect();
    handle_ = handle;
}

void CKorvelNV::SetFiles(const std::string& listPath, const std::string& brtPath) {
    listPath_ = listPath;
    brtPath_ = brtPath;
}

void CKorvelNV::SetListBuffer(const char* text, int length, const std::string& brtPath) {
    listText_.clear();
    if (text != nullptr && length > 0) listText_.assign(text, static_cast<size_t>(length));
    brtPath_ = brtPath;
}

void CKorvelNV::SetBrtBuffer(const uint8_t* image, int size) {
    brtImageGiven_ = size > 0;
    brtImage_.clear();
    if (image != nullptr && size > 0) brtImage_.assign(image, image + size);
}

void CKorvelNV::SetSPC(const char* code) {
    ClearSPC();
    if (code == nullptr) return;
    spc_ = code;
    hasSpc_ = true;
}

void CKorvelNV::ClearSPC() {
    Wipe(spc_);
    hasSpc_ = false;
}

void CKorvelNV::sendSpc() {
    if (!hasSpc_) return;
    uint8_t result = 0;
    // The phone's verdict is not needed: items it keeps locked fail one by one and show in the counts.
    QLIB_SPC(handle_, spc_.c_str(), &result);
}

void CKorvelNV::report(int id, int percent) {
    if (progress_ != nullptr) progress_(id, percent);
}

bool CKorvelNV::phoneAnswers() { return QLIB_PingPhone(handle_) != 0; }

// One item of a backup: the phone's answer decides whether it joins the list.
void CKorvelNV::backupListed(int32_t id, std::string_view name, RunCounts& counts) {
    CNVItem item;
    item.SetId(id);
    item.SetName(name);
    if (backupItem(item) != ItemRead::Saved) return;
    items_.Add(item);
    ++counts.saved;
}

// ---- backups ----------------------------------------------------------------------------------

int CKorvelNV::Backup(short* savedCount, int* percent, bool fromMemory) {
    items_.RemoveAll();
    RunCounts counts;
    int ok = 0;
    if (fromMemory)
        ok = build_ == NvWorkerBuild::Customisation ? 0 : backupFromListBuffer(counts);
    else if (build_ == NvWorkerBuild::Customisation)
        ok = customisationBackupFromListFile(counts);
    else
        ok = backupFromListFile(counts);
    const int saved = counts.saved;
    const int pct = build_ == NvWorkerBuild::Customisation ? IntegerPercent(saved, counts.processed)
                                                           : Percent(saved, counts.processed);
    if (savedCount != nullptr) *savedCount = Saturated(saved);
    if (percent != nullptr) *percent = pct;
    if (!ok) return 0;
    const bool writesFile = !fromMemory || build_ == NvWorkerBuild::ServiceEngine;
    // A backup that its caller will refuse never replaces an earlier, good file.
    if (!writesFile || pct < kNvAcceptedPercent) return 1;
    return WriteBrtFile();
}

int CKorvelNV::backupFromListFile(RunCounts& counts) {
    std::vector<uint8_t> bytes;
    if (platform::ReadRegularFile(listPath_, kMaxItemListFileSize, bytes) != platform::OpenReadResult::Ok) return 0;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Every line end and zero byte counts, and the end of the file once more.
    const auto ends = std::count_if(text.begin(), text.end(), [](char c) { return EndsLine(c) || c == '\0'; });
    return backupFromListText(text, static_cast<int>(std::min<long>(ends + 1, INT_MAX)), counts);
}

int CKorvelNV::backupFromListBuffer(RunCounts& counts) {
    // The line count stops at the first zero byte; the lines run on to the text's length, a zero
    // byte ending a line as in a list file.
    const std::string_view counted = std::string_view(listText_).substr(0, listText_.find('\0'));
    auto lines = std::count_if(counted.begin(), counted.end(), EndsLine);
    if (!counted.empty() && !EndsLine(counted.back())) ++lines;
    if (lines < 1) return 0;
    return backupFromListText(listText_, static_cast<int>(std::min<long>(lines, INT_MAX)), counts);
}

int CKorvelNV::backupFromListText(std::string_view text, int lineCount, RunCounts& counts) {
    sendSpc();
    ItemListLines lines(text);
    std::string_view line;
    std::string name;
    int32_t id = 0;
    // Every item line is processed, the last one included; the line count only paces the progress.
    while (lines.Next(line)) {
        if (!ParseItemListLine(line, name, id)) continue;
        ++counts.processed;
        // Lines past the count (after a zero byte in a list held in memory) report 100.
        report(id, std::min(Percent(counts.processed, lineCount), 100));
        backupListed(id, name, counts);
    }
    return 1;
}

int CKorvelNV::customisationBackupFromListFile(RunCounts& counts) {
    std::vector<uint8_t> bytes;
    if (platform::ReadRegularFile(listPath_, kMaxItemListFileSize, bytes) != platform::OpenReadResult::Ok) {
        lastError_ = kNvListOpenError;
        return 0;
    }
    // Lines end at a line feed (a carriage return before it belongs to the end); a last line
    // without an end still counts. They are counted and walked in place: a list of millions of
    // empty lines must not become millions of line records before the phone is even asked.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) +
                         (!text.empty() && text.back() != '\n' ? 1 : 0);
    size_t pos = 0;
    const auto nextLine = [&text, &pos] {
        const size_t end = std::min(text.find('\n', pos), text.size());
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;
        return line;
    };
    if (!phoneAnswers()) {
        lastError_ = kNvNoPhoneError;
        return 0;
    }
    sendSpc();
    const int lineCount = static_cast<int>(std::min<size_t>(lines, INT_MAX));
    // The first line is the header, whatever it holds; every further line names an item.
    for (size_t n = 0; n < lines; ++n) {
        const std::string_view line = nextLine();
        if (n == 0) continue;
        const size_t semicolon = line.find(';');
        const int32_t id = semicolon == std::string_view::npos ? 0 : ParseDecimal(line.substr(semicolon + 1));
        ++counts.processed;
        report(id, IntegerPercent(counts.processed, lineCount));
        backupListed(id, line.substr(0, semicolon), counts);
    }
    return 1;
}

int CKorvelNV::BackupAll(int lastId, short* savedCount) {
    items_.RemoveAll();
    if (savedCount != nullptr) *savedCount = 0;
    if (lastId < 0) return 0;
    if (build_ == NvWorkerBuild::Customisation && !phoneAnswers()) {
        lastError_ = kNvNoPhoneError;
        return 0;
    }
    RunCounts counts;
    backupRange(std::min(lastId, kNvLastRangeId), counts);
    if (savedCount != nullptr) *savedCount = Saturated(counts.saved);
    if (build_ == NvWorkerBuild::EndUser) return 1;
    // A range in which the phone gave nothing is no backup: it never replaces an earlier file.
    if (counts.saved == 0) return 0;
    return WriteBrtFile();
}

int CKorvelNV::backupRange(int lastId, RunCounts& counts) {
    sendSpc();
    for (int id = 0; id <= lastId; ++id) {
        // Last id 0 would divide by zero, and id N would report more than 100.
        report(id, lastId > 0 ? std::min(Percent(id + 1, lastId), 100) : 100);
        ++counts.processed;
        backupListed(id, kRangeItemName, counts);
    }
    return 1;
}

// ---- restores ---------------------------------------------------------------------------------

int CKorvelNV::Restore(short* restoredCount, int* percent, bool fromMemory) {
    if (restoredCount != nullptr) *restoredCount = 0;
    if (percent != nullptr) *percent = 0;
    if (fromMemory) {
        if (build_ == NvWorkerBuild::Customisation) return 0;
        // The end-user build restores the items it holds when no image is given.
        if ((build_ == NvWorkerBuild::ServiceEngine || brtImageGiven_) && !ReadBrtBuffer()) return 0;
    } else if (!ReadBrtFile()) {
        return 0;
    }
    if (build_ == NvWorkerBuild::Customisation && !phoneAnswers()) {
        lastError_ = kNvNoPhoneError;
        return 0;
    }
    return RestoreItems(restoredCount, percent);
}

int CKorvelNV::RestoreItems(short* restoredCount, int* percent) {
    sendSpc();
    const int count = items_.GetCount();
    int restored = 0;
    for (int r = 0; r < count; ++r) {
        const CNVItem& item = *items_.GetAtPtr(r);
        report(item.GetId(), Percent(r, count));
        if (writeItem(item)) ++restored;
    }
    if (restoredCount != nullptr) *restoredCount = Saturated(restored);
    if (percent != nullptr) *percent = Percent(restored, count);
    return 1;
}

// ---- .brt files -------------------------------------------------------------------------------

int CKorvelNV::WriteBrtFile() {
    std::string error;
    if (nvtools::WriteBrtFile(items_, brtPath_, &error)) return 1;
    lastError_ = error;
    return 0;
}

int CKorvelNV::ReadBrtFile() {
    std::string error;
    if (nvtools::ReadBrtFile(brtPath_, items_, &error)) return 1;
    lastError_ = error;
    return 0;
}

int CKorvelNV::ReadBrtBuffer() {
    if (nvtools::ReadBrtBuffer(brtImage_.data(), brtImage_.size(), items_)) return 1;
    lastError_ = kBrtFormatError;
    return 0;
}

// ---- the customisation build's own port handling ----------------------------------------------

bool CKorvelNV::Connect(uint16_t comPort, NvStreamingCallback streamingCallback) {
    if (build_ != NvWorkerBuild::Customisation) return false;
    Disconnect();
    ResourceContext handle = KLIB_OpenPort(comPort);
    if (handle == nullptr) return false;
    KLIB_SetCallback(handle, streamingCallback);
    platform::PauseFor(kConnectSettle);
    QLIB_GetModeFlags(&modeFlags_[0], &modeFlags_[1], &modeFlags_[2], &modeFlags_[3]);
    handle_ = handle;
    ownsHandle_ = true;
    return true;
}

void CKorvelNV::Disconnect() {
    if (!ownsHandle_) return;
    KLIB_ClosePort(handle_);
    handle_ = nullptr;
    ownsHandle_ = false;
}

bool CKorvelNV::SetLinkLogging(bool on) {
    if (build_ != NvWorkerBuild::Customisation) return false;
    if (!on) return QLIB_SetLogFlags(handle_, 0) != 0;
    return QLIB_SetLogFlags(handle_, kLinkLogFlags) != 0 && QLIB_StartLogging(handle_, kLinkLogName) != 0;
}

}  // namespace nvtools
