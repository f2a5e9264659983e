#pragma once
// The simulated phone: two USB functions (modem and diagnostic port), each a pseudo-terminal
// published as a COM<n> link in a port folder. Each port speaks the protocol of its mode: AT
// commands, diagnostic packets, the boot loader's download protocol or the flash programmer's
// streaming protocol (the last three in HDLC frames). Tests drive it in-process through this
// class; the phonesim program wraps it.
//
// Thread safety: every public member may be called from any thread while the phone runs; the
// phone serves its ports on one thread of its own.
//
// Port folder layout, per port:
//   COM<n>       symbolic link to the pty slave (e.g. /dev/pts/7)
//   COM<n>.desc  key=value lines:
//                  vendor_id=05c6        (4 lower-case hex digits)
//                  product_id=6000       (4 lower-case hex digits)
//                  interface=1           (USB interface number, decimal)
//                  parent=<key>          (the same for every function of one phone)
//                  class=Modem | Ports   (modem port | diagnostic port)
//                  com=<n>
//                  tty=/dev/pts/7
// The link appears before its descriptor; the descriptor is written whole (temporary file + rename).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace phonesim {

using Bytes = std::vector<uint8_t>;
using Millis = std::chrono::milliseconds;

enum class Port { Modem, Diag };

// How a port reads what the host writes.
enum class Mode {
    At,         // text lines ending in CR (a NUL after the CR is accepted)
    Hdlc,       // diagnostic packets in HDLC frames
    Download,   // the boot loader: HDLC frames, big-endian fields
    Streaming,  // the flash programmer running in RAM: HDLC frames
};

// What a logged request was.
enum class RequestKind {
    At,    // one AT line, without its CR (and NUL)
    Hdlc,  // one deframed packet, check sequence removed (crcOk tells whether it was good)
    Raw,   // bytes that made no line or frame (aborted or over-long frame, or a port that is not a phone)
};

struct Request {
    Port port = Port::Diag;
    RequestKind kind = RequestKind::Hdlc;
    Bytes bytes;          // the decoded request (HDLC: payload without the check sequence)
    bool crcOk = true;    // false for an HDLC frame with a bad check sequence (it gets no answer)
    std::chrono::steady_clock::time_point when{};
    Mode mode = Mode::Hdlc;  // the port's mode when the request arrived
};

// What the phone answers to AT$QCDMG (at 115200; at other rates it always stays silent).
enum class QcdmgAnswer { Ok, Error, Silent };

// What becomes of the answers to one AT command (see Phone::setAtFault).
enum class AtFault {
    Silent,   // no answer at all
    Garbage,  // kAtGarbage: unreadable bytes, no "+CBC:" or other result, then OK
};
inline constexpr char kAtGarbage[] = "\r\n\x01\xFE+?:,\x7F#\r\n\r\nOK\r\n";

// Whether the ports behave like a phone at all.
enum class Persona {
    Phone,       // the protocol of each port's mode
    Silent,      // reads and logs everything (as Raw), answers nothing
    ErrorToAll,  // answers "\r\nERROR\r\n" to every line and to every frame, logs as Raw
};

struct PhoneOptions {
    std::string portDir;              // empty: $PHONE_PORT_DIR (start() throws when neither is set)
    int modemCom = 0;                 // 0: the first free number in 1..99
    int diagCom = 0;                  // 0: the first free number in 1..99
    bool withModemPort = true;
    bool withDiagPort = true;
    uint16_t vendorId = 0x05C6;
    uint16_t productId = 0x6000;
    int modemInterface = 0;
    int diagInterface = 1;
    std::string parentKey;            // empty: a key unique to this phone
    Mode modemMode = Mode::At;        // the modem port's mode at start
    Mode diagMode = Mode::Hdlc;       // the diagnostic port's mode at start and when the ports come back (unless
                                      // a reset or an unplugging says otherwise)
    Persona persona = Persona::Phone;
    // The request log keeps the newest requests within this many bytes (each costs its bytes and
    // its entry), so a host that never stops sending cannot grow it without end. The waits still
    // count the requests it let go.
    size_t requestLogBytes = 64u << 20;
};

struct FrameOptions {
    bool leadingFlag = false;  // a 7E before the frame
    bool badCrc = false;       // spoil the check sequence
};

// Answers a diagnostic packet instead of the built-in services: return the answer packet (framed
// by the phone), or std::nullopt to stay silent. Called on the phone's thread; it may call the
// phone's members, but not stop() or the waits.
using RequestHandler = std::function<std::optional<Bytes>(const Bytes& request)>;

constexpr Millis kForever{-1};

// A reply fault aimed at the answers to chosen requests, for any protocol. A request counts when
// the phone takes it to answer (good frames and lines; not while the port is silent). Only what
// is sent changes: the phone still acts on the request (stores the write, switches the mode).
struct ReplyFault {
    // Duplicate: the answer goes out, and again `delay` after it. Follow: the answer goes out, then
    // the packets of `follow` (an answer ahead of its request, a stray one).
    enum class Action { Drop, Delay, Replace, CorruptCrc, Duplicate, Follow };
    Action action = Action::Drop;
    std::optional<Mode> inMode{}; // only requests that arrive in this mode (nullopt: any mode)
    Bytes requestPrefix{};        // only requests starting with these bytes (empty: any)
    int skip = 0;                 // matching requests to let pass first (0: the next one)
    int times = 1;                // matching requests affected after those (-1: all)
    Millis delay{0};              // Delay: this reply alone waits this long, later replies are not held behind it
    Bytes packet{};               // Replace: this packet is sent instead of the answer (also where there was none)
    std::vector<Bytes> follow{};  // Follow: sent in order right after the answer (also where there was none)
};

// --- Phone state types -----------------------------------------------------------------------

// NV item statuses the phone answers with.
constexpr uint16_t kNvActive = 0;
constexpr uint16_t kNvInactive = 5;   // never written: reads answer this and zeros
constexpr uint16_t kNvIndexed = 6;    // a plain read of an item that only has array elements

struct NvItem {
    Bytes data;                        // up to 128 bytes (plain items)
    uint16_t status = kNvActive;       // what a plain read answers
    std::map<uint8_t, Bytes> elements; // array elements (up to 127 bytes each) by index
    std::map<uint8_t, uint16_t> elementStatus; // elements that answer reads and writes with this status
};

struct NvWrite {
    uint16_t id = 0;
    std::optional<uint8_t> index;      // set for writes to an indexed item (first data byte)
    Bytes data;                        // the data field as sent (128 bytes, or 127 after the index)
    uint16_t status = 0;               // what the phone answered
};

// The extended build id answer: 7C, three zero bytes, chip version u32, model u32, then the texts.
struct BuildId {
    uint32_t chipVersion = 0x0000A0E1;
    uint32_t mobileModel = 0x000007D2;
    std::string swRevision = "PHONESIM.01.00.001";
    std::string modelText = "SIM-1000";
    bool terminateSwRevision = true;   // false: the answer ends inside the software revision text
    bool terminateModel = true;        // false: the model text has no terminating zero
};

// How the phone answers the compressed NV backup request (80 37 00 00). The delayed answer
// (status 0, the same id, count 1) follows only a well-formed immediate answer: status 0, id not
// 0, count 0. When the delayed answer goes out, the phone has stored its backup as a file of
// fileBytes bytes at filePath in its file system (replacing an earlier one), so free space drops.
struct NvBackupBehaviour {
    uint32_t immediateStatus = 0;      // status word of the immediate answer
    uint16_t delayedId = 1;            // delayed-response id given in the immediate answer
    uint16_t immediateCount = 0;       // response count of the immediate answer
    bool sendDelayed = true;           // send the delayed answer at all
    bool badRecordFirst = false;       // a delayed record with a non-zero status before the good one
    Millis delay{20};                  // from the immediate to the delayed answer
    std::string filePath = "/backup/nv_backup.cnv";
    size_t fileBytes = 200 * 1024;
};

// What a reset does: 29 mode 2 in diagnostic mode, 0B to the flash programmer in streaming
// mode. The ports vanish once the answer is out (answers in flight are lost) and come back.
struct ResetBehaviour {
    Millis downFor{200};               // then the ports come back (kForever: only when reappear() is called)
    bool newComNumbers = false;        // under other COM numbers
    std::optional<Mode> comeBackIn{};  // the diagnostic port's mode when back (nullopt: PhoneOptions::diagMode)
    std::string newImei{};             // 15 digits: the phone is back with this IMEI in NV 550 (its type nibble kept)
};

enum class ResetKind {
    Diag,       // 29 mode 2
    Streaming,  // 0B to the flash programmer
};

// The boot loader (download mode).
struct BootLoaderParams {
    uint8_t version = 5;          // protocol version
    uint8_t minVersion = 1;
    uint16_t maxWriteSize = 1024; // longer writes get NAK tooLongReason and store nothing
    uint8_t model = 0x20;
    uint8_t deviceSize = 0;
    uint8_t deviceType = 0;
    uint16_t tooLongReason = 0x0004;
    // Every refuseEvery-th write request (counted since the RAM was last cleared; 0: none) is
    // refused with refusedReason and stores nothing, as a boot loader that failed to take it.
    int refuseEvery = 0;
    uint16_t refusedReason = 0x0007;
    uint16_t badRequestReason = 0x0002;
    uint16_t unknownReason = 0x0001;
};

struct RamWrite {
    uint32_t address = 0;  // 0 when the request was too short to hold one
    Bytes data{};          // the data bytes as sent
    bool wide = false;     // 0F (32-bit address) rather than 01 (24-bit)
    bool stored = false;   // false when the request was refused
};

// The flash programmer (streaming mode). The Hello answer (byte 0 = 02) is laid out as:
//   1..32   the host's 32-character text, echoed
//   33      version             34  compatVersion
//   35..38  maxBlockSize (little-endian)
//   39..42  zero (reserved)
//   43      n = the length of flashName (at most 255)
//   44      the host's feature byte, echoed
//   45..    flashName (n bytes), then at 45 + n the window (16-bit big-endian); 47 + n bytes in all
struct ProgrammerParams {
    uint8_t version = 3;               // protocol version
    uint8_t compatVersion = 3;         // oldest protocol version it is compatible with
    uint32_t maxBlockSize = 1024;      // announced only: longer stream writes are taken as well
    uint16_t window = 80;              // stream writes the host may keep unanswered, plus one
    std::string flashName = "SIMFLASH";
    uint8_t partitionStatus = 0;       // what 19 answers (0: accepted)
    uint8_t openStatus = 0;            // what 1B answers (0: opened; a refused open leaves the open image open)
    bool refuseFirstOpen = false;      // the first open of the record answers firstOpenStatus
    uint8_t firstOpenStatus = 1;
    // Each stream write's answer is due this long after the one before it (or after the request
    // when the flash is idle): the flash writes one block at a time. Answers to other requests
    // wait behind it, too.
    std::chrono::microseconds blockLatency{0};
    uint32_t maxImageSize = 128u << 20; // stream writes that reach past this answer an error frame
    // The code (byte 4) of the error frame 0D cmd 00 00 code that answers:
    uint8_t unknownCode = 0x01;        //   an unknown request
    uint8_t badRequestCode = 0x02;     //   a request of the wrong size, a write past maxImageSize
    uint8_t noImageCode = 0x03;        //   a stream write with no image open
};

// One open multi-image request and what was written into its image.
struct ProgrammerImage {
    uint8_t type = 0;
    Bytes header;                 // types 4, 5, 6 and 10 only
    uint8_t status = 0;           // what the open answered; 0: opened
    bool closed = false;          // a close came while it was the open image
    Bytes data;                   // from offset 0 to the end of the highest write; bytes never written read FF
    bool whole = true;            // every byte of data was written
    size_t writes = 0;            // stream writes taken
    size_t resends = 0;           // of those, writes at an offset below the end of what was written before
};

struct ImageEvent {
    enum class Kind { Open, Close };
    Kind kind = Kind::Open;
    int image = -1;               // index into ProgrammerRecord::images; -1: a close with no image open
    bool operator==(const ImageEvent&) const = default;
};

// What the flash programmer was told, since the phone started or the record was cleared.
struct ProgrammerRecord {
    int hellos = 0;
    Bytes hello;                        // the last Hello request
    std::optional<uint8_t> securityMode;
    std::optional<uint8_t> overrideByte;   // of the last partition table
    Bytes partitionTable;                  // the last one, without the override byte
    std::vector<ProgrammerImage> images;   // every open request, in order
    std::vector<ImageEvent> events;        // opens and closes, in order
    size_t largestWrite = 0;               // data bytes of the longest stream write
    int resets = 0;
};

// Packets a phone sends on its own.
enum class AsyncKind {
    Log,              // 10 ...
    ExtendedMessage,  // 1F ...
    Event,            // 60 with a non-zero length word
    EventZeroLength,  // 60 00 00 ...
    DebugMessage,     // 79 ...
};

// EFS2 operations by their command code.
enum class EfsOp : uint16_t {
    Open = 2, Close = 3, Read = 4, Write = 5, Unlink = 8, Mkdir = 9, Rmdir = 10, Stat = 15, Statfs = 19,
};

struct EfsEntry {
    std::string path;                  // absolute, "/"-separated
    bool directory = false;
    uint32_t mode = 0;                 // permission bits and file type, as stat answers them
    Bytes data;                        // files only
};

class Phone {
public:
    explicit Phone(PhoneOptions options = {});
    ~Phone();  // stops the phone
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    // Creates the ptys and links and starts serving. Throws std::runtime_error when a port cannot
    // be made (no port folder, no free COM number, a requested number taken).
    void start();
    // Stops serving, joins the thread, removes the links and descriptors, closes the ptys. Idempotent.
    void stop();
    bool running() const;

    // --- Ports -----------------------------------------------------------------------------
    int comNumber(Port port) const;          // 0 when that port does not exist (or has vanished)
    std::string linkPath(Port port) const;   // <portDir>/COM<n>, empty when absent
    std::string ttyPath(Port port) const;    // the pty slave's path, empty when absent
    std::string portDir() const;
    std::string parentKey() const;

    // Any mode, e.g. to start a test with the diagnostic port already in download mode.
    void setMode(Port port, Mode mode);
    Mode mode(Port port) const;
    // The rate the host set on the port (read from the pty; 0 when absent).
    unsigned lineRate(Port port) const;

    // --- Request log (the newest requests, see PhoneOptions::requestLogBytes) ---------------
    std::vector<Request> requests() const;
    std::vector<Request> requests(Port port) const;
    void clearRequests();
    // Waits until at least count requests (of that port, when given) arrived since the log was cleared.
    bool waitForRequests(size_t count, Millis timeout) const;
    bool waitForRequests(Port port, size_t count, Millis timeout) const;

    // --- Faults (each per port; they apply to replies of every kind: AT text and frames) ---
    void dropReplies(Port port, int count);             // the next count replies are not sent
    void delayReplies(Port port, Millis delay);         // every reply waits this long (0: off)
    void corruptCrc(Port port, int count);              // the next count framed replies get a bad CRC
    void splitWrites(Port port, size_t pieceSize, Millis gap = Millis{1});  // 0: off
    void splitWritesAt(Port port, std::vector<size_t> offsets, Millis gap = Millis{1});  // within each write
    void coalesceReplies(Port port, int count);         // hold count replies, send them in one write
    void setSilent(Port port, bool silent);             // read and log, answer nothing
    void setLeadingFlag(Port port, bool on);            // a 7E before every framed reply
    void setQcdmgAnswer(QcdmgAnswer answer);
    void setAtEcho(bool on);                            // echo AT lines before answering
    // Sends this packet (framed) before the next framed reply on the port, once. With a request
    // prefix, before the next reply to a request that starts with those bytes: a stray or late
    // answer that arrives just ahead of the real one.
    void injectBeforeNextReply(Port port, Bytes packet, FrameOptions options = {}, Bytes requestPrefix = {});
    // Targeted faults, applied in the order added, each counting its own matching requests.
    void addReplyFault(Port port, ReplyFault fault);
    void clearReplyFaults(Port port);

    // The ports vanish (links and descriptors removed, ptys closed) and come back after downFor
    // (kForever: only when reappear() is called), under new COM numbers when asked. Requests in
    // flight are lost, each port comes back in its start mode (PhoneOptions::modemMode, diagMode).
    // While the ports are away under their numbers, no other phone of this process takes those.
    void vanish(Millis downFor, bool newComNumbers = false);
    void reappear(bool newComNumbers = false);
    // Unplugged mid-download: once the stream-write data the flash programmer stores passes
    // bytes (counted from this call), the ports vanish at once, the answers in flight lost, and
    // come back after downFor (kForever: when reappear() is called) with the diagnostic port in
    // comeBackIn: a half-written phone boots into its boot loader. Once.
    void unplugAfterStreamBytes(size_t bytes, Millis downFor = kForever, Mode comeBackIn = Mode::Download);
    bool present() const;
    // Waits until the ports are back (true) or the time-out passes.
    bool waitPresent(Millis timeout) const;
    // Waits until the ports are gone (true), e.g. once a reset's answer is out, or the time-out passes.
    bool waitAbsent(Millis timeout) const;

    // --- Unsolicited output ----------------------------------------------------------------
    void sendRaw(Port port, const Bytes& bytes);
    void sendFrame(Port port, const Bytes& packet, FrameOptions options = {});
    // count frames of the packet in one go.
    void sendBurst(Port port, const Bytes& packet, size_t count, FrameOptions options = {});

    // --- Services --------------------------------------------------------------------------
    // The whole answer to the version request 0x00 (it should start with 0x00; one byte is allowed).
    void setVersionAnswer(Bytes packet);
    // First byte of the error packet sent for unknown commands (0x13 unless set).
    void setErrorCode(uint8_t code);
    // An answer to an AT line (without CR), e.g. {"AT+CBC", "+CBC: 0,80\r\n\r\nOK\r\n"}; it
    // overrides the built-in answers below.
    void setAtAnswer(const std::string& line, const std::string& answer);
    // AT+CBC answers "+CBC: <connectionStatus>,<chargePercent>\r\n\r\nOK\r\n" (status 0: on
    // battery, 1: on the charger). Default 0, 80.
    void setBattery(int connectionStatus, int chargePercent);
    // AT+CMEC=1 hands the keypad to the host, AT+CMEC=0 gives it back (both answer OK; other
    // settings ERROR). A phone that starts again (after a reset, or unplugged mid-download)
    // controls its own keypad.
    bool keypadControlledByHost() const;
    // AT+CMEC answers ERROR and changes nothing.
    void setKeypadControlRefused(bool refused);
    // The answers to one AT command alone (matched at the start of the line as the host sends it,
    // e.g. "AT+CBC") go silent or become kAtGarbage, for the next times lines (-1: all), while the
    // rest of the modem port answers as ever. A targeted reply fault on the modem port: cleared by
    // clearReplyFaults(Port::Modem).
    void setAtFault(const std::string& command, AtFault fault, int times = -1);
    // Overrides the built-in service for packets starting with this command byte (nullptr: remove).
    void setHandler(uint8_t command, RequestHandler handler);

    // NV items (26 read, 27 write). Unknown items read as inactive; a write stores the item.
    void setNvItem(uint16_t id, Bytes data, uint16_t status = kNvActive);
    void setNvElement(uint16_t id, uint8_t index, Bytes data);  // makes the item indexed
    void setNvStatus(uint16_t id, uint16_t status);             // status of plain reads
    // Reads and writes of this element answer this status (0: as stored); a write then stores nothing.
    void setNvElementStatus(uint16_t id, uint8_t index, uint16_t status);
    // Writes to this item answer this status (and store nothing when it is not 0): once skip writes
    // passed, for the next times writes (-1: all). A restore that fails its first run only is
    // times 1; one that passes its first run and fails every later one is skip 1.
    void setNvWriteStatus(uint16_t id, uint16_t status, int times = -1, int skip = 0);
    std::optional<NvItem> nvItem(uint16_t id) const;
    std::vector<NvWrite> nvWrites() const;
    void clearNvWrites();

    // Service programming code (41): answers 41 01 for this code, 41 00 otherwise.
    void setServiceCode(const std::string& code);
    // Forces the verdict byte whatever the code (nullopt: compare again).
    void setServiceCodeVerdict(std::optional<uint8_t> verdict);
    // The codes sent so far, in order.
    std::vector<std::string> serviceCodeAttempts() const;

    // Mode control (29): the phone echoes the request (1 offline, 2 reset, 4 online). A reset,
    // and the flash programmer's reset (0B), make the ports vanish as the reset behaviour of
    // their kind says.
    void setResetBehaviour(ResetBehaviour behaviour);                   // both kinds
    void setResetBehaviour(ResetKind kind, ResetBehaviour behaviour);
    void setResetBehaviour(Millis downFor, bool newComNumbers = false);  // both kinds, the rest as default
    ResetBehaviour resetBehaviour(ResetKind kind) const;
    int controlMode() const;       // last mode asked for (0 before any)
    int resetCount() const;        // diagnostic resets (29 mode 2); the programmer's are in its record

    void setBuildId(BuildId id);   // 7C
    BuildId buildId() const;
    void setNvBackupBehaviour(NvBackupBehaviour behaviour);  // 80 37
    int nvBackupCount() const;     // compressed backups requested so far

    // --- Identity ------------------------------------------------------------------------------
    // NV 550 as the phone keeps it: byte 0 = 8, then the type nibble and the 15 digits, two a byte,
    // low nibble first; the rest of the 128 bytes zero. Throws std::invalid_argument unless
    // digits15 is 15 decimal digits and the type fits a nibble.
    void setImei(const std::string& digits15, uint8_t typeNibble = 0xA);
    // The 15 characters after the type as the host reads NV 550 (bytes 1..8, two upper-case hex
    // digits a byte, low nibble first); empty when the item is missing or not active.
    std::string imei() const;
    // NV 3497: the text, zero-terminated, in the 128-byte item. Throws std::invalid_argument past
    // 127 bytes. The model string is BuildId::modelText.
    void setCustomisation(const std::string& text);
    // New software adopted: when the flash programmer is reset (0B) after it took an AMSS image
    // (type 5) since it started, the text from the image's first "O'zapft is!" up to the next zero
    // byte (or the end of the bytes written there) becomes the model string. No marker: it stays.
    // On unless turned off.
    void setAdoptNewSoftware(bool on);
    // A CEFS image without the phone's IMEI: when the flash programmer is reset after it took a
    // CEFS image (type 9) since it started, NV 550 is gone (reads answer inactive) until it is
    // written again. Off unless turned on.
    void setCefsErasesImei(bool on);

    // --- More unsolicited output -------------------------------------------------------------
    static Bytes AsyncPacket(AsyncKind kind);
    void sendAsync(Port port, AsyncKind kind, FrameOptions options = {});
    // count bytes that hold no flag (a run the host has to cut itself).
    void sendFlagless(Port port, size_t count);

    // --- EFS2 (4B 13 ...) ------------------------------------------------------------------
    // The tree starts with the root folder only. Parents are created as needed.
    void efsPutFile(const std::string& path, Bytes data, uint32_t mode = 0100644);
    void efsMakeDir(const std::string& path, uint32_t mode = 040755);
    std::optional<Bytes> efsFile(const std::string& path) const;
    bool efsExists(const std::string& path) const;
    std::vector<EfsEntry> efsTree() const;   // every entry but the root, in path order
    void setEfsBlockSize(uint32_t bytes);    // default 512
    void setEfsTotalBlocks(uint32_t blocks); // default 65536
    // Available blocks as statfs reports them (nullopt: total minus what the files use).
    void setEfsAvailableBlocks(std::optional<uint32_t> blocks);
    // Writes the tree under folder (created when missing), files with their bytes.
    void dumpEfs(const std::string& folder) const;
    // Faults: requests of op on path (empty: any path; for close, read and write the open file's
    // path) answer this error number, the next times requests (-1: until cleared with errnum 0).
    void setEfsError(EfsOp op, const std::string& path, int32_t errnum, int times = -1);
    // The next times requests of op get no answer at all.
    void setEfsSilent(EfsOp op, int times);
    // Writes at this file offset answer this byte count (-1: nothing stored; less than the chunk:
    // only that much stored), for the next times requests at that offset.
    void setEfsWriteAnswer(uint32_t offset, int32_t count, int times = 1);
    // Reads answer full chunks of filler past the end of every file, for ever (stat still tells
    // the true size).
    void setEfsEndlessReads(bool on);

    // --- Boot loader (download mode) --------------------------------------------------------
    // 06 no operation, 07 parameters, 01/0F writes into RAM, 05 Go (the port then runs the
    // programmer: Mode::Streaming). Every answer is ACK 02 or NAK 03 + a big-endian reason, but 07.
    // Requests must have their exact sizes; a write whose range passes the top of the 32-bit
    // space is a bad request too.
    void setBootLoader(BootLoaderParams params);
    BootLoaderParams bootLoader() const;
    // Bytes of the simulated RAM; std::nullopt when any byte of the range was never written.
    std::optional<Bytes> ramRead(uint32_t address, size_t length) const;
    std::vector<RamWrite> ramWrites() const;      // every write request, in order
    std::optional<uint32_t> goAddress() const;    // the last Go, segment << 16 | offset
    int programmerStarts() const;
    // Forgets the RAM's bytes and the write log (the go address and the start count stay).
    void clearRam();

    // --- Flash programmer (streaming mode) ----------------------------------------------------
    // 01 Hello, 09 no operation, 17 security mode, 19 partition table, 1B open multi-image,
    // 07 stream write (little-endian offset; answered 08 + the offset), 15 close, 0B reset (the
    // ports then vanish as the reset behaviour of ResetKind::Streaming says). Malformed and
    // unknown requests answer an error frame 0D. Requests must have their
    // exact sizes; 19, 1B (types 4, 5, 6, 10) and 07 take what follows their fixed fields. An
    // image stays open until a close, another accepted open, a reset or the next Go; writes land in it.
    void setProgrammer(ProgrammerParams params);
    ProgrammerParams programmer() const;
    ProgrammerRecord programmerRecord() const;
    // Forgets the record, the open image and the in-flight figures below (the params stay).
    void clearProgrammerRecord();
    // The most stream writes ever in flight on one port: a write counts from when its request is
    // taken until its answer is written to the pty (or dropped by a fault).
    size_t maxOutstanding() const;
    // Stream writes taken while the window was already full: window - 1 (at least 1) writes in
    // flight, as the host's sender keeps at most. The window is the one the host uses: 80 when
    // the announced one is 0 or above 80.
    int windowOverruns() const;
    // Programmer frames to send with sendFrame, inject or put in a ReplyFault: the answer to a
    // stream write 08 offset (an answer nobody asked for, sent that way), error 0D e1 e2 e3 code,
    // and log 0E text followed by a line feed.
    static Bytes ProgrammerWrittenPacket(uint32_t offset);
    static Bytes ProgrammerErrorPacket(uint8_t code, uint8_t e1 = 0, uint8_t e2 = 0, uint8_t e3 = 0);
    static Bytes ProgrammerLogPacket(const std::string& text);

    // --- Link model -----------------------------------------------------------------------------
    // The port carries at most this many bytes per second each way: the phone reads what the
    // host wrote and writes its output no faster (0: as fast as the pty goes). Kept across resets.
    void setLinkRate(Port port, uint64_t bytesPerSecond);
    uint64_t linkRate(Port port) const;

    // --- State dump -------------------------------------------------------------------------
    // Writes the phone's state into folder (created when missing): "state.txt" (ports with their
    // USB interface numbers, modes as at/diag/download/streaming, request counts and the request
    // log in hex, identity: IMEI as the host reads it, model string, software revision,
    // customisation; battery, keypad owner (host/phone), the go address and the RAM write count,
    // the programmer's security mode, images with their type, size and SHA-256, and resets;
    // texts with bytes outside printable ASCII written as \xHH), "nv.txt" (items in hex) and
    // "efs/" (the tree).
    void dump(const std::string& folder) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace phonesim
