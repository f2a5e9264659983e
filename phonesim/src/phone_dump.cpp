// The phone's state written out as files, for the phonesim program and for people.
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "dump_file.h"
#include "identity.h"
#include "phone_impl.h"
#include "platform/hex_text.h"

namespace phonesim {
namespace {

std::string Hex(const Bytes& bytes) { return platform::BytesToHex(bytes.data(), bytes.size()); }

// A text from the phone or an image, on one line: bytes outside printable ASCII (and the
// backslash) as \xHH.
std::string Printable(const std::string& text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<uint8_t>(ch);
        // The cast comes first because plain char may be signed, and a byte such as 0xE9 would
        // then compare as negative. A tab between A and B comes out as A\x09B; escaping the
        // backslash too keeps that apart from text that really held those characters.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(ch);
            continue;
        }
        out += "\\x";
        out += platform::BytesToHex(&c, 1);
    }
    return out;
}

// The image as the host wrote it, from offset 0 to its end, bytes never written read FF: fed in
// pieces, so a large image is never copied whole.
std::string Sha256(const SparseRam& image) {
    // The context is freed on every return path. A digest that cannot be computed reads "unknown",
    // so the rest of the dump still gets written.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "unknown";
    // One shared block of FF stands in for gaps of any length: a gap of 150000 bytes is fed as
    // 65536, 65536 and 18928.
    static const Bytes kHole(64 * 1024, 0xFF);
    bool ok = true;
    auto feedHole = [&](uint64_t length) {
        for (; length > 0 && ok; length -= std::min<uint64_t>(length, kHole.size()))
            ok = EVP_DigestUpdate(ctx.get(), kHole.data(), static_cast<size_t>(std::min<uint64_t>(length, kHole.size()))) == 1;
    };
    uint64_t at = 0;
    for (const auto& [start, run] : image.runs()) {
        // Needs the runs in ascending order without overlap, because the unsigned difference would
        // wrap otherwise. With 100 bytes at 0 and the next run at 300, 200 bytes of FF go in
        // between.
        feedHole(start - at);
        ok = ok && EVP_DigestUpdate(ctx.get(), run.data(), run.size()) == 1;
        at = start + run.size();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return "unknown";
    // Only the bytes reported in size are used: 32 for SHA-256, so 64 hex digits.
    return Hex(Bytes(digest, digest + size));
}

// The names written to state.txt; Mode::Hdlc falls out of the switch and shares "diag" with any
// value outside the enum.
const char* ModeName(Mode mode) {
    switch (mode) {
        case Mode::At: return "at";
        case Mode::Download: return "download";
        case Mode::Streaming: return "streaming";
        case Mode::Hdlc: break;
    }
    return "diag";
}

}  // namespace

// Holds the lock until the last file is written, so state.txt, nv.txt and the efs folder all show
// the same moment; the phone's thread cannot handle requests meanwhile.
void Phone::dump(const std::string& folder) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    // This overload throws on failure, which ends the dump before any file is written.
    std::filesystem::create_directories(folder);
    std::string text;
    auto line = [&text](const std::string& l) { text += l + "\n"; };
    line(std::string("running=") + (impl_->running ? "1" : "0"));
    line(std::string("present=") + (impl_->present ? "1" : "0"));
    for (const auto& p : impl_->ports) {
        if (!p.enabled) continue;
        std::string name = p.id == Port::Modem ? "modem" : "diag";
        line(name + ".com=" + std::to_string(p.pty.com()));
        line(name + ".tty=" + p.pty.ttyPath());
        line(name + ".mode=" + ModeName(p.mode));
        std::string interface = name;
        interface += ".interface=";
        interface += std::to_string(p.identity.interfaceNumber);
        line(interface);
    }
    line("requests=" + std::to_string(impl_->log.size()));
    // The log drops its oldest entries when it outgrows its limit, while taken keeps counting: 3
    // and 4 taken with 5 still logged gives 2. The line appears only when something was dropped.
    if (const size_t letGo = impl_->taken[0] + impl_->taken[1] - impl_->log.size()) {
        std::string l = "requests_let_go=";
        l += std::to_string(letGo);
        line(l);
    }
    // Indexed by the numeric value of RequestKind, so the order must match that enum and a new
    // kind needs a name here.
    static const char* kKinds[] = {"at", "hdlc", "raw"};
    for (const auto& r : impl_->log) {
        std::string hex = Hex(r.bytes);
        // Raw entries are recorded with crcOk false and so read "bad" even where no checksum was
        // involved. An AT request of bytes 41 54 on the modem port gives "modem at ok 4154".
        line(std::string(r.port == Port::Modem ? "modem " : "diag ") + kKinds[static_cast<int>(r.kind)] +
             (r.crcOk ? " ok " : " bad ") + hex);
    }
    line("control_mode=" + std::to_string(impl_->diag.controlMode()));
    line("resets=" + std::to_string(impl_->diag.resetCount()));
    line("nv_backups=" + std::to_string(impl_->diag.nvBackupCount()));
    const auto go = impl_->bootLoader.goAddress();
    // Large enough for 0x, eight digits and the terminator, 11 bytes in all.
    char goText[16] = "none";
    if (go) std::snprintf(goText, sizeof goText, "0x%08x", static_cast<unsigned>(*go));
    line(std::string("go_address=") + goText);
    line("programmer_starts=" + std::to_string(impl_->bootLoader.programmerStarts()));
    line("ram_writes=" + std::to_string(impl_->bootLoader.ramWrites().size()));
    // Built by appending: GCC 12 warns falsely on a literal + std::to_string at -O3.
    auto field = [](std::string& to, const char* key, const std::string& value) {
        // The space goes in only between pairs, so a line may start empty, as in put(), or with a
        // word such as image0.
        if (!to.empty()) to += ' ';
        to += key;
        to += '=';
        to += value;
    };
    auto put = [&](const char* key, const std::string& value) {
        std::string l;
        field(l, key, value);
        line(l);
    };
    const auto imeiItem = impl_->diag.nv().item(kImeiItem);
    // An IMEI item that is present but not active is reported as "none", like a missing one.
    const std::string imei = imeiItem && imeiItem->status == kNvActive ? ImeiText(imeiItem->data) : std::string();
    put("imei", imei.empty() ? "none" : imei);
    const BuildId& build = impl_->diag.buildId();
    put("model_string", Printable(build.modelText));
    put("sw_revision", Printable(build.swRevision));
    const auto custItem = impl_->diag.nv().item(kCustomisationItem);
    // Unlike the IMEI, this text is shown whatever the item's status is.
    put("customisation", custItem ? Printable(CustomisationText(custItem->data)) : "none");
    std::string battery = std::to_string(impl_->atModem.batteryStatus());
    battery += ',';
    battery += std::to_string(impl_->atModem.batteryCharge());
    put("battery", battery);
    put("keypad", impl_->atModem.keypadControlledByHost() ? "host" : "phone");
    const ProgrammerRecord programmer = impl_->streaming.record(false);
    put("programmer_hellos", std::to_string(programmer.hellos));
    // "none" keeps a mode that was never set apart from mode 0.
    put("security_mode", programmer.securityMode ? std::to_string(*programmer.securityMode) : "none");
    std::string table = "none";
    // The table's size is shown only once an override byte exists; 512 bytes with override 1 reads
    // "partition_table=512 override=1".
    if (programmer.overrideByte) {
        table = std::to_string(programmer.partitionTable.size());
        field(table, "override", std::to_string(*programmer.overrideByte));
    }
    put("partition_table", table);
    put("images", std::to_string(programmer.images.size()));
    // The same index is used for the record's images and for the streaming service's sizes and
    // data, so both must keep one order.
    for (size_t i = 0; i < programmer.images.size(); ++i) {
        const ProgrammerImage& image = programmer.images[i];
        std::string l = "image";
        l += std::to_string(i);
        field(l, "type", std::to_string(image.type));
        field(l, "header", std::to_string(image.header.size()));
        field(l, "size", std::to_string(impl_->streaming.imageSize(i)));
        field(l, "status", std::to_string(image.status));
        field(l, "whole", image.whole ? "1" : "0");
        field(l, "closed", image.closed ? "1" : "0");
        field(l, "sha256", Sha256(impl_->streaming.imageData(i)));
        line(l);
    }
    put("programmer_resets", std::to_string(programmer.resets));
    put("max_outstanding", std::to_string(impl_->streaming.maxOutstanding()));
    put("window_overruns", std::to_string(impl_->streaming.windowOverruns()));
    WriteDumpFile(folder + "/state.txt", text.data(), text.size());

    std::string nv;
    // Fits the longest prefix: two ten-digit numbers with " status=" and a space take 29
    // characters plus the terminator.
    char head[32];
    for (const auto& [id, item] : impl_->diag.nv().items()) {
        std::snprintf(head, sizeof head, "%u status=%u ", id, item.status);
        nv += head + Hex(item.data) + "\n";
        // An item's elements follow its own line, each with its index in brackets, as in "10[0] ".
        for (const auto& [index, data] : item.elements) {
            std::snprintf(head, sizeof head, "%u[%u] ", id, index);
            nv += head + Hex(data) + "\n";
        }
    }
    WriteDumpFile(folder + "/nv.txt", nv.data(), nv.size());
    impl_->diag.efs().dump(folder + "/efs");
}

}  // namespace phonesim
