// Phone members that set and read the state of its services: AT answers, the diagnostic
// services (NV items, EFS, identity, reset), the boot loader's parameters and RAM, and the flash
// programmer's parameters and record.
#include "identity.h"
#include "phone_impl.h"

namespace phonesim {

void Phone::setQcdmgAnswer(QcdmgAnswer answer) {
    impl_->locked([&] { impl_->atModem.setQcdmgAnswer(answer); });
}

void Phone::setAtEcho(bool on) {
    impl_->locked([&] { impl_->atModem.setEcho(on); });
}

// packet is taken by value, so the move inside the lambda empties this function's own copy and
// spares a second one. The other setters that move their argument work the same way.
void Phone::setVersionAnswer(Bytes packet) {
    impl_->locked([&] { impl_->diag.setVersionAnswer(std::move(packet)); });
}

void Phone::setErrorCode(uint8_t code) {
    impl_->locked([&] { impl_->diag.setErrorCode(code); });
}

void Phone::setAtAnswer(const std::string& line, const std::string& answer) {
    impl_->locked([&] { impl_->atModem.setAnswer(line, answer); });
}

void Phone::setBattery(int connectionStatus, int chargePercent) {
    impl_->locked([&] { impl_->atModem.setBattery(connectionStatus, chargePercent); });
}

// A lambda without a stated return type returns by value, so the result is copied before locked()
// returns. The getters below rely on this: callers get a snapshot that later changes in the phone
// do not reach, and must ask again for fresh values.
bool Phone::keypadControlledByHost() const {
    return impl_->locked([&] { return impl_->atModem.keypadControlledByHost(); });
}

void Phone::setKeypadControlRefused(bool refused) {
    impl_->locked([&] { impl_->atModem.setKeypadControlRefused(refused); });
}

// Turns an AT fault into a targeted reply fault on the modem port. ReplyFaults::aim() compares
// only the start of the request, byte for byte, so a command of AT+C also catches AT+CGSN, and an
// empty command catches every AT request. A times of 0 adds nothing, and a negative one lasts
// until clearReplyFaults().
void Phone::setAtFault(const std::string& command, AtFault fault, int times) {
    ReplyFault f;
    f.action = fault == AtFault::Silent ? ReplyFault::Action::Drop : ReplyFault::Action::Replace;
    // Limits the fault to AT mode, so a request that comes in another mode and happens to begin
    // with the same bytes is not hit.
    f.inMode = Mode::At;
    f.requestPrefix.assign(command.begin(), command.end());
    f.times = times;
    // sizeof needs kAtGarbage to be an array, not a pointer; the minus one leaves out its last
    // byte, the ending zero of the text. Other kinds that are not Silent replace the answer with
    // the packet a new ReplyFault starts with.
    if (fault == AtFault::Garbage) f.packet.assign(kAtGarbage, kAtGarbage + sizeof kAtGarbage - 1);
    addReplyFault(Port::Modem, std::move(f));
}

void Phone::setHandler(uint8_t command, RequestHandler handler) {
    impl_->locked([&] { impl_->diag.setHandler(command, std::move(handler)); });
}

// The bytes are passed on as given. Setting kImeiItem this way skips the ImeiItem() step of
// setImei(), and imei() then converts whatever was put there.
void Phone::setNvItem(uint16_t id, Bytes data, uint16_t status) {
    impl_->locked([&] { impl_->diag.nv().set(id, std::move(data), status); });
}

void Phone::setNvElement(uint16_t id, uint8_t index, Bytes data) {
    impl_->locked([&] { impl_->diag.nv().setElement(id, index, std::move(data)); });
}

void Phone::setNvStatus(uint16_t id, uint16_t status) {
    impl_->locked([&] { impl_->diag.nv().setStatus(id, status); });
}

void Phone::setNvElementStatus(uint16_t id, uint8_t index, uint16_t status) {
    impl_->locked([&] { impl_->diag.nv().setElementStatus(id, index, status); });
}

void Phone::setNvWriteStatus(uint16_t id, uint16_t status, int times, int skip) {
    impl_->locked([&] { impl_->diag.nv().setWriteStatus(id, status, times, skip); });
}

std::optional<NvItem> Phone::nvItem(uint16_t id) const {
    return impl_->locked([&] { return impl_->diag.nv().item(id); });
}

std::vector<NvWrite> Phone::nvWrites() const {
    return impl_->locked([&] { return impl_->diag.nv().writes(); });
}

// Reading with nvWrites() and then clearing takes two separate locked calls, so a write recorded
// between them is erased without having been seen. Stop the host's writes first if none may be
// missed.
void Phone::clearNvWrites() {
    impl_->locked([&] { impl_->diag.nv().clearWrites(); });
}

void Phone::setServiceCode(const std::string& code) {
    impl_->locked([&] { impl_->diag.setServiceCode(code); });
}

void Phone::setServiceCodeVerdict(std::optional<uint8_t> verdict) {
    impl_->locked([&] { impl_->diag.setServiceCodeVerdict(verdict); });
}

std::vector<std::string> Phone::serviceCodeAttempts() const {
    return impl_->locked([&] { return impl_->diag.serviceCodeAttempts(); });
}

// Gives both kinds of reset the same behaviour. The first call gets a copy because the second
// still needs the value. A bad newImei makes the first call throw, so neither kind is changed;
// between the two calls, though, the kinds can briefly differ.
void Phone::setResetBehaviour(ResetBehaviour behaviour) {
    setResetBehaviour(ResetKind::Diag, behaviour);
    setResetBehaviour(ResetKind::Streaming, std::move(behaviour));
}

void Phone::setResetBehaviour(ResetKind kind, ResetBehaviour behaviour) {
    // Called only for its check; the item it builds is thrown away. It comes before the lock and
    // the assignment, so a refused number leaves the old behaviour in place. An empty newImei
    // skips the check.
    if (!behaviour.newImei.empty()) ImeiItem(behaviour.newImei, 0);  // refused now, not when the phone is back
    // The enum value is the index, so resetBehaviours needs an entry for each ResetKind, and a new
    // kind needs a new entry.
    impl_->locked([&] { impl_->resetBehaviours[static_cast<size_t>(kind)] = std::move(behaviour); });
}

// Replaces the whole behaviour of both kinds, not just these two fields: a newImei set earlier is
// lost, as the fields not named here go back to their defaults.
void Phone::setResetBehaviour(Millis downFor, bool newComNumbers) {
    setResetBehaviour(ResetBehaviour{.downFor = downFor, .newComNumbers = newComNumbers});
}

ResetBehaviour Phone::resetBehaviour(ResetKind kind) const {
    return impl_->locked([&] { return impl_->resetBehaviours[static_cast<size_t>(kind)]; });
}

int Phone::controlMode() const {
    return impl_->locked([&] { return impl_->diag.controlMode(); });
}

int Phone::resetCount() const {
    return impl_->locked([&] { return impl_->diag.resetCount(); });
}

void Phone::setBuildId(BuildId id) {
    impl_->locked([&] { impl_->diag.setBuildId(std::move(id)); });
}

BuildId Phone::buildId() const {
    return impl_->locked([&] { return impl_->diag.buildId(); });
}

void Phone::setImei(const std::string& digits15, uint8_t typeNibble) {
    // Built before the lock is taken, so if the digits are refused the stored item stays as it
    // was. setCustomisation() follows the same order.
    Bytes item = ImeiItem(digits15, typeNibble);
    impl_->locked([&] { impl_->diag.nv().set(kImeiItem, std::move(item), kNvActive); });
}

// Reads back what setImei() stored, or what has replaced it since. The result is empty when the
// item is missing or its status is not kNvActive, so an empty string means that there is no usable
// number, not that reading failed.
std::string Phone::imei() const {
    const auto item = nvItem(kImeiItem);
    if (!item || item->status != kNvActive) return {};
    // For an item from setImei(), the text is the nibble followed by the 15 digits, so 16
    // characters become 15. substr(1) throws std::out_of_range on an empty text, so ImeiText() has
    // to give at least one character.
    return ImeiText(item->data).substr(1);  // the type nibble comes first
}

void Phone::setCustomisation(const std::string& text) {
    Bytes item = CustomisationItem(text);
    impl_->locked([&] { impl_->diag.nv().set(kCustomisationItem, std::move(item), kNvActive); });
}

void Phone::setAdoptNewSoftware(bool on) {
    impl_->locked([&] { impl_->adoptNewSoftware = on; });
}

void Phone::setCefsErasesImei(bool on) {
    impl_->locked([&] { impl_->cefsErasesImei = on; });
}

void Phone::setNvBackupBehaviour(NvBackupBehaviour behaviour) {
    impl_->locked([&] { impl_->diag.setNvBackupBehaviour(behaviour); });
}

int Phone::nvBackupCount() const {
    return impl_->locked([&] { return impl_->diag.nvBackupCount(); });
}

void Phone::efsPutFile(const std::string& path, Bytes data, uint32_t mode) {
    impl_->locked([&] { impl_->diag.efs().putFile(path, std::move(data), mode); });
}

void Phone::efsMakeDir(const std::string& path, uint32_t mode) {
    impl_->locked([&] { impl_->diag.efs().makeDir(path, mode); });
}

std::optional<Bytes> Phone::efsFile(const std::string& path) const {
    return impl_->locked([&] { return impl_->diag.efs().file(path); });
}

bool Phone::efsExists(const std::string& path) const {
    return impl_->locked([&] { return impl_->diag.efs().exists(path); });
}

std::vector<EfsEntry> Phone::efsTree() const {
    return impl_->locked([&] { return impl_->diag.efs().tree(); });
}

void Phone::setEfsBlockSize(uint32_t bytes) {
    impl_->locked([&] { impl_->diag.efs().setBlockSize(bytes); });
}

void Phone::setEfsTotalBlocks(uint32_t blocks) {
    impl_->locked([&] { impl_->diag.efs().setTotalBlocks(blocks); });
}

void Phone::setEfsAvailableBlocks(std::optional<uint32_t> blocks) {
    impl_->locked([&] { impl_->diag.efs().setAvailableBlocks(blocks); });
}

// The dump runs inside one locked call, so a large tree keeps other callers of locked() waiting
// until it is done.
void Phone::dumpEfs(const std::string& folder) const {
    impl_->locked([&] { impl_->diag.efs().dump(folder); });
}

void Phone::setEfsError(EfsOp op, const std::string& path, int32_t errnum, int times) {
    impl_->locked([&] { impl_->diag.efs().setError(op, path, errnum, times); });
}

void Phone::setEfsSilent(EfsOp op, int times) {
    impl_->locked([&] { impl_->diag.efs().setSilent(op, times); });
}

void Phone::setEfsWriteAnswer(uint32_t offset, int32_t count, int times) {
    impl_->locked([&] { impl_->diag.efs().setWriteAnswer(offset, count, times); });
}

void Phone::setEfsEndlessReads(bool on) {
    impl_->locked([&] { impl_->diag.efs().setEndlessReads(on); });
}

// Replaces the whole set of parameters. To change one field, take bootLoader(), edit the copy and
// pass it back; these are two locked calls, so a change made by another thread in between is
// overwritten. setProgrammer() and programmer() pair up in the same way.
void Phone::setBootLoader(BootLoaderParams params) {
    impl_->locked([&] { impl_->bootLoader.setParams(params); });
}

BootLoaderParams Phone::bootLoader() const {
    return impl_->locked([&] { return impl_->bootLoader.params(); });
}

std::optional<Bytes> Phone::ramRead(uint32_t address, size_t length) const {
    return impl_->locked([&] { return impl_->bootLoader.ramRead(address, length); });
}

std::vector<RamWrite> Phone::ramWrites() const {
    return impl_->locked([&] { return impl_->bootLoader.ramWrites(); });
}

std::optional<uint32_t> Phone::goAddress() const {
    return impl_->locked([&] { return impl_->bootLoader.goAddress(); });
}

int Phone::programmerStarts() const {
    return impl_->locked([&] { return impl_->bootLoader.programmerStarts(); });
}

void Phone::clearRam() {
    impl_->locked([&] { impl_->bootLoader.clearRam(); });
}

void Phone::setProgrammer(ProgrammerParams params) {
    impl_->locked([&] { impl_->streaming.setParams(std::move(params)); });
}

ProgrammerParams Phone::programmer() const {
    return impl_->locked([&] { return impl_->streaming.params(); });
}

ProgrammerRecord Phone::programmerRecord() const {
    return impl_->locked([&] { return impl_->streaming.record(); });
}

// As with the NV writes, whatever is added to the record after programmerRecord() returned and
// before this call is lost.
void Phone::clearProgrammerRecord() {
    impl_->locked([&] { impl_->streaming.clearRecord(); });
}

// Read separately from windowOverruns(), so with a transfer under way the two figures can belong
// to different moments.
size_t Phone::maxOutstanding() const {
    return impl_->locked([&] { return impl_->streaming.maxOutstanding(); });
}

int Phone::windowOverruns() const {
    return impl_->locked([&] { return impl_->streaming.windowOverruns(); });
}

// Uses no state of the phone and so needs no lock, like the two packet builders below. Nothing is
// sent: the caller gets the bytes and passes them on, for example to sendFrame().
Bytes Phone::ProgrammerWrittenPacket(uint32_t offset) { return StreamingService::WrittenPacket(offset); }

Bytes Phone::ProgrammerErrorPacket(uint8_t code, uint8_t e1, uint8_t e2, uint8_t e3) {
    return StreamingService::ErrorPacket(code, e1, e2, e3);
}

Bytes Phone::ProgrammerLogPacket(const std::string& text) { return StreamingService::LogPacket(text); }

}  // namespace phonesim
