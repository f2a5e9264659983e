#pragma once
// The phone's diagnostic services: one answer per request packet (or none), plus what the port
// has to do afterwards. State and byte layouts only; the phone frames, logs and delivers.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "efs_service.h"
#include "nv_store.h"
#include "service.h"

namespace phonesim {

class DiagServices : public Service {
public:
    DiagServices();
    Answer answer(const Bytes& request, const Inbound& in) override;

    // Overrides the built-in service for packets starting with this command byte (nullptr: remove).
    void setHandler(uint8_t command, RequestHandler handler);

    void setVersionAnswer(Bytes packet) { version_ = std::move(packet); }
    void setErrorCode(uint8_t code) { errorCode_ = code; }
    void setServiceCode(std::string code) { serviceCode_ = std::move(code); }
    void setServiceCodeVerdict(std::optional<uint8_t> v) { verdict_ = v; }
    void setBuildId(BuildId id) { buildId_ = std::move(id); }
    const BuildId& buildId() const { return buildId_; }
    void setModelText(std::string text) { buildId_.modelText = std::move(text); }
    void setNvBackupBehaviour(NvBackupBehaviour b) { backup_ = b; }

    const std::vector<std::string>& serviceCodeAttempts() const { return codeAttempts_; }
    int controlMode() const { return controlMode_; }
    int resetCount() const { return resets_; }
    int nvBackupCount() const { return backups_; }
    NvStore& nv() { return nv_; }
    const NvStore& nv() const { return nv_; }
    EfsService& efs() { return efs_; }
    const EfsService& efs() const { return efs_; }

private:
    Bytes errorPacket(const Bytes& request) const;
    Bytes buildIdPacket() const;
    Answer builtIn(const Bytes& request);
    Answer nvBackup(const Bytes& request);
    void storeNvBackup(const std::string& path, size_t size);

    std::map<uint8_t, RequestHandler> handlers_;
    Bytes version_;
    uint8_t errorCode_ = 0x13;
    std::string serviceCode_ = "000000";
    std::optional<uint8_t> verdict_;
    std::vector<std::string> codeAttempts_;
    BuildId buildId_;
    NvBackupBehaviour backup_;
    int controlMode_ = 0;
    int resets_ = 0;
    int backups_ = 0;
    NvStore nv_;
    EfsService efs_;
};

}  // namespace phonesim
