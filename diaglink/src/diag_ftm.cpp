/*
 * Ties one phone context together and runs its port, ping, time-outs and text log. Construction
 * hooks the router into the dispatcher and hands both to the link; closing ends the link before
 * the log stops. Opening, closing and pinging hold the context's recursive mutex, which lets them
 * call each other. The default time-outs are shared by the contexts of the process under a
 * separate mutex, and a context copies them when it is built.
 */
#include "diag_ftm.h"

#include <cstdio>

namespace diaglink {

namespace {

std::mutex& defaultTableMutex() {
    static std::mutex m;
    return m;
}
// Use the reference only while holding defaultTableMutex. The static is built on first use, so a
// context made during static initialisation finds it ready.
Diag_FTM::TimeOutTable& defaultTable() {
    static Diag_FTM::TimeOutTable table = Diag_FTM::kDefaultTimeOuts;
    return table;
}

}  // namespace

void Diag_FTM::SetDefaultTimeOutTable(const TimeOutTable& table) {
    std::lock_guard lock(defaultTableMutex());
    defaultTable() = table;
}

Diag_FTM::TimeOutTable Diag_FTM::DefaultTimeOutTable() {
    std::lock_guard lock(defaultTableMutex());
    return defaultTable();
}

Diag_FTM::Diag_FTM(int comPort) : comPort_(comPort) {
    dispatcher_ = std::make_unique<CListenerDispatcher>();
    dispatcher_->AddListener(&router_);
    comm_.SetListener(dispatcher_.get(), &router_);
    AutoStartLogging();
    SetDefaultTimeOuts();
}

Diag_FTM::~Diag_FTM() {
    // Read thread first, then the notification thread: neither outlives what it uses, and no
    // callback runs once the context is gone.
    ClosePort();
    comm_.Close();
    dispatcher_->Stop();
}

void Diag_FTM::SetDefaultTimeOuts() {
    // Works on a copy, so the shared mutex is free again before ConfigureTimeOut writes to the
    // log.
    const TimeOutTable table = DefaultTimeOutTable();
    for (int id = 0; id < kTimeOutCount; ++id) ConfigureTimeOut(id, table[id]);
}

bool Diag_FTM::ConfigureTimeOut(int id, int ms) {
    if (id < 0 || id >= kTimeOutCount || ms < 0) return false;
    timeouts_[id] = ms;
    log_.Log(LOG_FN, "QLIB_ConfigureTimeOut( eTimeOutId = %d, iNewValue_ms = %d)", id, ms);
    return true;
}

bool Diag_FTM::OpenPort() {
    std::lock_guard lock(requestMutex_);
    log_.Log(LOG_FN, "QLIB_OpenPort()");
    comm_.SetLog(&log_);
    comm_.Open(comPort_);
    portOpen_ = true;
    router_.SetLog(&log_);
    sync_.Clear();
    async_.Clear();
    return portOpen_;
}

bool Diag_FTM::EnsurePortOpen() {
    std::lock_guard lock(requestMutex_);
    if (!portOpen_) OpenPort();
    return portOpen_;
}

bool Diag_FTM::ClosePort() {
    std::lock_guard lock(requestMutex_);
    if (!portOpen_) return true;
    log_.Log(LOG_FN, "QLIB_ClosePort()");
    comm_.Close();
    portOpen_ = false;
    StopLogging();
    return true;
}

bool Diag_FTM::PingPhone() {
    std::lock_guard lock(requestMutex_);
    if (!EnsurePortOpen()) return false;
    const uint8_t loopback[11] = {0x7B, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    uint8_t answer[CDiagPacketBuffer::kAreaSize];
    uint16_t size = sizeof answer;
    // Without a loopback answer the outcome of the AT switch becomes the ping's result, provided
    // the switch is allowed.
    if (!SendSync(sizeof loopback, loopback, &size, answer, timeouts_[kTimeOutPing]))
        return modemSwitchAllowed_ ? comm_.Data2DM(CProtAHDLC::kRate115200Bit) : false;
    bool goodEcho = size == sizeof loopback;
    // Bytes 2 to 10 of the request hold 1 to 9, so answer[2] must be 1 and answer[10] must be 9.
    for (int i = 2; goodEcho && i <= 10; ++i) goodEcho = answer[i] == i - 1;
    const uint8_t version = 0x00;
    // SendSync left the loopback answer's length in size, so the capacity has to be set again.
    size = sizeof answer;
    if (SendSync(1, &version, &size, answer, timeouts_[kTimeOutPing])) return size > 1;
    return goodEcho;
}

void Diag_FTM::SetAsyncMessageCallBack(ResourceContext user, AsyncMessageCallBack callback) {
    router_.SetAsyncMessageCallBack(user, callback);
}

bool Diag_FTM::FlushResponseQueue() { return sync_.Clear(); }

bool Diag_FTM::StartLogging(const std::string& fileName) {
    if (!log_.SetFileName(fileName)) return false;
    log_.SetMask(logFlags_);
    log_.SetEnabled(true);
    log_.StartLog();
    return true;
}

void Diag_FTM::StopLogging() {
    log_.Log(LOG_FN, "QLIB_StopLogging()");
    log_.SetFileName("");
    log_.StopLog();
}

void Diag_FTM::SetLogFlags(uint32_t mask) {
    log_.Log(LOG_FN, "QLIB_SetLogFlags(uiLogFlags=0x%04X)", mask);
    log_.SetMask(mask);
    logFlags_ = mask;
}

void Diag_FTM::AutoStartLogging() {
    if (AutoStartLogIfTriggered(log_)) logFlags_ = kDefaultLogMask;
}

void Diag_FTM::LogText(uint32_t category, const std::string& text, bool toConsole) {
    // The text is passed as an argument, so a percent sign in it is not taken as a format.
    log_.Log(category, "%s", text.c_str());
    if (toConsole) std::printf("%s\n", text.c_str());
}

}  // namespace diaglink
