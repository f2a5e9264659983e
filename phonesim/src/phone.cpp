/*
 * Runs the simulated phone's ports: start() opens them and launches one thread in run(), which
 * polls the pty masters and an eventfd, reads requests, sends replies that are due and carries out
 * resets. The public methods mostly work on the same Impl state under its recursive mutex. Opening
 * or closing the ports bumps generation, so that stale poll results are dropped, and signals
 * changed for the wait methods. vanish() notes in reappearAt when the ports return, and the thread
 * reopens them then. stop() has to join the thread before it closes the ports and the eventfd.
 */
#include "phonesim/phone.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "com_reservations.h"
#include "identity.h"
#include "phone_impl.h"

namespace phonesim {
namespace {

// Atomic, so that phones built on different threads still get different numbers.
std::atomic<unsigned> g_phoneCounter{0};

}  // namespace

Phone::Impl::Impl(PhoneOptions o) : options(std::move(o)) {
    // The process id separates processes and the counter separates phones within one: the first
    // phone of process 4242 gets phonesim-4242-1.
    if (options.parentKey.empty())
        options.parentKey = "phonesim-" + std::to_string(getpid()) + "-" + std::to_string(++g_phoneCounter);
    auto setUp = [this](PortState& p, Port id, bool enabled, int com, Mode mode, int interface, const char* cls) {
        p.id = id;
        p.enabled = enabled;
        p.requestedCom = com;
        p.startMode = p.mode = mode;
        // Both ports carry the same parentKey and differ by interface number, which marks them as
        // two functions of one device.
        p.identity = {options.vendorId, options.productId, interface, options.parentKey, cls};
    };
    setUp(port(Port::Modem), Port::Modem, options.withModemPort, options.modemCom, options.modemMode,
          options.modemInterface, "Modem");
    setUp(port(Port::Diag), Port::Diag, options.withDiagPort, options.diagCom, options.diagMode, options.diagInterface,
          "Ports");
}

// Mode::Hdlc leaves the switch by break, so diag also serves as the fallback for a value outside
// the enum.
Service& Phone::Impl::serviceFor(Mode mode) {
    switch (mode) {
        case Mode::At: return atModem;
        case Mode::Download: return bootLoader;
        case Mode::Streaming: return streaming;
        case Mode::Hdlc: break;
    }
    return diag;
}

void Phone::Impl::wake() const {
    // There is no eventfd before start() or after stop(), so a call such as setLinkRate() on a
    // stopped phone does nothing here.
    if (wakeFd < 0) return;
    uint64_t one = 1;
    // An eventfd write can only fail for want of room when the counter is nearly full, and then
    // the fd is readable already, so the result does not matter.
    ssize_t r = ::write(wakeFd, &one, sizeof one);
    (void)r;
}

// --- ports appear and vanish -------------------------------------------------------------------

void Phone::Impl::openPorts(bool newNumbers) {
    // Numbers held for phones that are away are not free, not even when asked for by number.
    std::set<int> avoid = ComNumbersHeldByOthers(portDir, this);
    // This runs before any pty is opened, so the throw leaves nothing to undo. Once a port has a
    // lastCom it asks for that number instead, and the check passes it by.
    for (auto& p : ports)
        if (p.enabled && p.requestedCom && !p.lastCom && avoid.count(p.requestedCom))
            throw std::runtime_error("COM" + std::to_string(p.requestedCom) + " is held for another phone in " + portDir);
    // With COM5 and COM6 used last, both go into avoid before either port opens, so the ports
    // cannot simply swap numbers.
    if (newNumbers)
        for (auto& p : ports)
            if (p.lastCom) avoid.insert(p.lastCom);
    try {
        for (auto& p : ports) {
            if (!p.enabled) continue;
            int com = newNumbers ? 0 : (p.lastCom ? p.lastCom : p.requestedCom);
            p.pty.open(portDir, com, avoid, p.identity);
            p.lastCom = p.pty.com();
            avoid.insert(p.lastCom);
            // A one-time mode applies to the diagnostic port only; the modem port comes back in
            // its start mode.
            p.mode = p.id == Port::Diag && reappearDiagMode ? *reappearDiagMode : p.startMode;
            p.resetStream();
        }
    } catch (...) {
        // Both ports open or neither does: a failure on the second also closes the first.
        for (auto& p : ports) p.pty.close();
        throw;
    }
    // Released only after success, so a failed attempt keeps the numbers held for the next try.
    ReleaseComNumbers(this);
    present = true;
    reappearAt.reset();
    reappearDiagMode.reset();
    ++generation;
    changed.notify_all();
}

// Replies still queued or held are dropped, and so is a waiting reset. lastCom survives, which
// lets the next openPorts() ask for the same numbers.
void Phone::Impl::closePorts() {
    resetPending = false;
    for (auto& p : ports) {
        p.pty.close();
        p.resetStream();
        p.mode = p.startMode;
    }
    present = false;
    ++generation;
    changed.notify_all();
}

void Phone::Impl::vanish(Millis downFor, bool newNumbers, std::optional<Mode> diagMode) {
    // When the ports are already away, only the plan for their return is replaced.
    if (present) {
        // Away under its numbers: they stay this phone's until it is back.
        if (!newNumbers)
            for (const auto& p : ports)
                if (p.pty.isOpen()) HoldComNumber(portDir, p.pty.com(), this);
        // The holding above comes first because it looks for ptys that are still open.
        closePorts();
    }
    reappearNewNumbers = newNumbers;
    reappearDiagMode = diagMode;
    // A negative downFor sets no return time, so the ports stay away until reappear() or a new
    // start().
    if (downFor >= Millis{0})
        reappearAt = Clock::now() + downFor;
    else
        reappearAt.reset();
    // The thread may be sleeping with a timeout worked out before reappearAt changed, possibly an
    // endless one.
    wake();
}

void Phone::Impl::reboot() {
    atModem.reboot();
    streaming.restart();
}

// A reset takes the ports away once its answer is out.
void Phone::Impl::resetIfDue() {
    if (!resetPending) return;
    // Closing the master throws away what the host has not read yet, so the answer must be
    // taken first (or a generous grace time pass).
    // The pty moves written bytes to the host's side a little later, so a queue that reads
    // empty right after a write proves nothing: give it a moment first.
    auto now = Clock::now();
    bool drained = true;
    for (const auto& p : ports)
        if (p.pty.isOpen() && (!p.out.empty() || !p.later.empty() || now - p.lastWrite < Millis(50) || p.pty.unreadByHost() > 0))
            drained = false;
    // A host that never reads cannot put the reset off for good. answerRequest() sets the
    // deadline, about one second ahead when there is no work or fault delay.
    if (!drained && now < resetDeadline) return;
    resetPending = false;
    const ResetBehaviour reset = pendingReset;
    vanish(reset.downFor, reset.newComNumbers, reset.comeBackIn);
    reboot();
    if (!reset.newImei.empty()) {
        // The type nibble is the phone's own; only the number changes.
        const auto held = diag.nv().item(kImeiItem);
        // Keeps the low four bits of byte 1, so 0x58 gives 8. A missing item, or one shorter than
        // two bytes, gives 0x0A.
        const uint8_t type = held && held->data.size() > 1 ? held->data[1] & 0x0F : 0x0A;
        diag.nv().set(kImeiItem, ImeiItem(reset.newImei, type), kNvActive);
    }
}

// The programmer has stored past the unplug mark: the cable goes, whatever is in flight.
void Phone::Impl::unplugIfDue() {
    // The mark itself is not enough: with after at 4096, the cable stays at 4096 bytes and goes at
    // 4097.
    if (!unplug || streaming.bytesTaken() <= unplug->after) return;
    // Copied and cleared first, so one mark unplugs once.
    const Unplug u = *unplug;
    unplug.reset();
    vanish(u.downFor, false, u.comeBackIn);
    reboot();
}

// --- the phone's thread --------------------------------------------------------------------------

void Phone::Impl::run() {
    // The lock is held except during poll(), so other threads get at the state only while this one
    // waits there.
    std::unique_lock<std::recursive_mutex> lock(mutex);
    while (!stopping) {
        auto now = Clock::now();
        std::optional<Clock::time_point> next = reappearAt;
        std::array<pollfd, 3> fds{};
        std::array<PortState*, 3> owner{};
        size_t count = 0;
        // Slot 0 is the eventfd; ports start at 1, with owner filled at the same index.
        fds[count++] = {wakeFd, POLLIN, 0};
        auto wakeAt = [&next](Clock::time_point at) {
            if (!next || at < *next) next = at;
        };
        for (auto& p : ports) {
            if (!p.pty.isOpen()) continue;
            // A link at its rate is not asked for more until it has room again, nor a port whose
            // answers back up until the host reads them.
            short events = 0;
            // Asking for POLLIN without allowance would make poll() return at once, over and over,
            // while bytes wait in the pty.
            if (p.linkIn.allowance(now) == 0)
                wakeAt(p.linkIn.readyAt());
            else if (!p.backedUp())
                events |= POLLIN;
            if (!p.out.empty()) {
                if (p.out.front().due > now)
                    wakeAt(p.out.front().due);
                else if (p.linkOut.allowance(now) > 0)
                    events |= POLLOUT;
                else
                    wakeAt(p.linkOut.readyAt());
            }
            if (!p.later.empty()) wakeAt(p.later.front().due);
            owner[count] = &p;
            fds[count++] = {p.pty.masterFd(), events, 0};
        }
        // No fd here reports that the host has read its answer, so a pending reset is checked
        // every 2 ms.
        if (resetPending && (!next || *next > now + Millis(2))) next = now + Millis(2);
        int timeout = -1;
        if (next) {
            // Rounding up matters: 0.3 ms left becomes 1, where 0 would spin until the time came.
            // A time already past gives 0, and a wait beyond a minute is cut to 60000 and worked
            // out again.
            auto ms = std::chrono::ceil<Millis>(*next - now).count();
            timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
        }
        // Taken before unlocking, because another thread may close or reopen the ports during
        // poll().
        unsigned gen = generation;
        lock.unlock();
        int ready = ::poll(fds.data(), count, timeout);
        lock.lock();
        if (stopping) break;
        // Reading empties the counter; left alone, it would keep the fd readable and every later
        // poll() would return at once.
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            uint64_t value;
            ssize_t r = ::read(wakeFd, &value, sizeof value);
            (void)r;
        }
        now = Clock::now();
        if (reappearAt && *reappearAt <= now) {
            try {
                openPorts(reappearNewNumbers);
            } catch (const std::exception&) {
                reappearAt = now + Millis(50);  // a number still taken: try again shortly
            }
            // The fds array was built before the ports came back, so it must be rebuilt before
            // use.
            continue;
        }
        if (gen != generation) continue;
        // A request handled for the first port can take both away, so generation is checked again
        // before each read.
        for (size_t i = 1; i < count && ready > 0; ++i)
            if ((fds[i].revents & POLLIN) && gen == generation) readPort(*owner[i]);
        if (gen != generation) continue;
        now = Clock::now();
        // Not tied to POLLOUT, since the reads just above may have queued answers.
        for (auto& p : ports)
            if (p.pty.isOpen()) sendDue(p, now);
        resetIfDue();
    }
}

// --- Phone: lifecycle, ports, request log ---------------------------------------------------------

Phone::Phone(PhoneOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Phone::~Phone() { stop(); }
// Does nothing on a running phone. The ports open on the caller's thread, so they exist when this
// returns and a failure reaches the caller.
void Phone::start() {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (impl_->running) return;
    std::string dir = impl_->options.portDir;
    // An environment variable that is set but empty counts as unset.
    if (dir.empty()) {
        const char* env = std::getenv("PHONE_PORT_DIR");
        if (!env || !*env) throw std::runtime_error("no port folder: set PHONE_PORT_DIR or give one");
        dir = env;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    impl_->portDir = dir;
    // Non-blocking, because wake() is called with the lock held.
    impl_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl_->wakeFd < 0) throw std::runtime_error("eventfd failed");
    try {
        impl_->openPorts(false);
    } catch (...) {
        ::close(impl_->wakeFd);
        impl_->wakeFd = -1;
        throw;
    }
    impl_->stopping = false;
    impl_->running = true;
    impl_->thread = std::thread([this] { impl_->run(); });
}

// Must be called from a thread other than the phone's, which cannot join itself. The join happens
// outside the lock because run() needs it after poll() to see stopping.
void Phone::stop() {
    std::thread thread;
    {
        std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
        if (!impl_->running) return;
        impl_->stopping = true;
        impl_->wake();
        thread = std::move(impl_->thread);
    }
    // Join before closing anything: the thread may be polling these fds.
    if (thread.joinable()) thread.join();
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->closePorts();
    impl_->reappearAt.reset();
    impl_->reappearDiagMode.reset();
    ReleaseComNumbers(impl_.get());
    ::close(impl_->wakeFd);
    impl_->wakeFd = -1;
    impl_->running = false;
}

bool Phone::running() const {
    return impl_->locked([&] { return impl_->running; });
}

int Phone::comNumber(Port port) const {
    return impl_->locked([&] { return impl_->port(port).pty.com(); });
}

std::string Phone::linkPath(Port port) const {
    return impl_->locked([&] { return impl_->port(port).pty.linkPath(); });
}

std::string Phone::ttyPath(Port port) const {
    return impl_->locked([&] { return impl_->port(port).pty.ttyPath(); });
}

std::string Phone::portDir() const {
    return impl_->locked([&] { return impl_->portDir; });
}

// Takes no lock, which relies on the key staying as the constructor settled it.
std::string Phone::parentKey() const { return impl_->options.parentKey; }

// A half-read line or frame is dropped. startMode stays, so the mode set here lasts only until the
// ports close.
void Phone::setMode(Port port, Mode mode) {
    impl_->locked([&] { impl_->port(port).enterMode(mode); });
}

Mode Phone::mode(Port port) const {
    return impl_->locked([&] { return impl_->port(port).mode; });
}

unsigned Phone::lineRate(Port port) const {
    return impl_->locked([&] { return impl_->port(port).pty.lineRate(); });
}

void Phone::setLinkRate(Port port, uint64_t bytesPerSecond) {
    impl_->locked([&] {
        auto& p = impl_->port(port);
        p.linkIn.setRate(bytesPerSecond);
        p.linkOut.setRate(bytesPerSecond);
        // The thread's current timeout may rest on the old rate.
        impl_->wake();
    });
}

uint64_t Phone::linkRate(Port port) const {
    return impl_->locked([&] { return impl_->port(port).linkIn.rate(); });
}

std::vector<Request> Phone::requests() const {
    return impl_->locked([&] { return std::vector<Request>(impl_->log.begin(), impl_->log.end()); });
}

std::vector<Request> Phone::requests(Port port) const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    std::vector<Request> out;
    for (const auto& r : impl_->log)
        if (r.port == port) out.push_back(r);
    return out;
}

void Phone::clearRequests() {
    impl_->locked([&] {
        impl_->log.clear();
        impl_->logBytes = 0;
        impl_->taken = {};
    });
}

// Counts from the last clearRequests(), not from this call: with three taken, waiting for three
// succeeds at once. Requests the log has let go count too. The caller must not hold the lock
// already, since the wait releases it only once.
bool Phone::waitForRequests(size_t count, Millis timeout) const {
    std::unique_lock<std::recursive_mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->taken[0] + impl_->taken[1] >= count; });
}

bool Phone::waitForRequests(Port port, size_t count, Millis timeout) const {
    std::unique_lock<std::recursive_mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->taken[Impl::index(port)] >= count; });
}

void Phone::vanish(Millis downFor, bool newComNumbers) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (impl_->running) impl_->vanish(downFor, newComNumbers, std::nullopt);
}

void Phone::unplugAfterStreamBytes(size_t bytes, Millis downFor, Mode comeBackIn) {
    // The distance becomes an absolute mark: 500 bytes asked for after 1000 taken gives 1500. A
    // later call replaces the mark.
    impl_->locked([&] { impl_->unplug = Impl::Unplug{impl_->streaming.bytesTaken() + bytes, downFor, comeBackIn}; });
}

// Opens at once on the caller's thread and cancels a planned return; a number still held for
// another phone throws here.
void Phone::reappear(bool newComNumbers) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (!impl_->running || impl_->present) return;
    impl_->openPorts(newComNumbers);
    impl_->wake();
}

bool Phone::present() const {
    return impl_->locked([&] { return impl_->present; });
}

bool Phone::waitPresent(Millis timeout) const {
    std::unique_lock<std::recursive_mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->present; });
}

// Tests the current state, so a phone that was never started counts as absent.
bool Phone::waitAbsent(Millis timeout) const {
    std::unique_lock<std::recursive_mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return !impl_->present; });
}

}  // namespace phonesim
