// The three log files: never touched while logging is off; when on, private files in the current
// folder, never reached through a link, holding exactly the library's lines.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "klib_fixture.h"

namespace klibtest {
namespace {

namespace fs = std::filesystem;

// Runs the test inside its own folder, as the log files go to the current one.
class KlibLogs : public KlibTest {
protected:
    void SetUp() override {
        KlibTest::SetUp();
        previous_ = fs::current_path();
        fs::create_directory(folder());
        fs::current_path(folder());
    }
    void TearDown() override {
        // The current folder belongs to the whole process, so it is put back here, before the base
        // class closes the ports and env goes away.
        fs::current_path(previous_);
        KlibTest::TearDown();
    }
    std::string folder() const { return env.dir() / "cwd"; }
    // kind is TX, RX or CB; with com 5 the name is KLIB_Log_COM_TX_5.txt.
    std::string read(const char* kind, int com) {
        return testsupport::ReadFile(folder() + "/KLIB_Log_COM_" + kind + "_" + std::to_string(com) + ".txt");
    }

private:
    fs::path previous_;
};

// Takes the size from the vector. In the tests below the result is 1 when the awaited reply wins
// and 0 after a NAK.
int send(ResourceContext h, const Bytes& request, uint8_t mode, uint8_t expected) {
    return KLIB_SendCommand(h, static_cast<uint16_t>(request.size()), request.data(), mode, expected);
}

TEST_F(KlibLogs, NothingIsWrittenWhileLoggingIsOff) {
    ResourceContext h = open(5);
    // The second request waits for code 02 in download mode, and neither reply carries it, so that
    // wait runs out in full; 20 ms keeps it short.
    setProfile(milliseconds(20));
    peer.setResponder([](const SentRequest&) {
        return std::vector<FakePeer::Reply>{{Frame({0x0D, 1, 2, 3, 4})}, {Frame({0x0E, 'x'})}};
    });
    // The two requests cover a streaming and a download exchange, with an error frame and a log
    // frame coming back, which are the events that give log lines when logging is on.
    send(h, {0x09, 'Z', 'e', 'l', 'q'}, KLIB_MODE_STREAMING, 0x0A);
    send(h, {0x06}, KLIB_MODE_DOWNLOAD, 0x02);
    peer.drain();
    EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(KlibLogs, LinesAreExactAndBoundedByTheFrame) {
    ResourceContext h = open(5);
    ASSERT_EQ(KLIB_SetLogging(h, 1), 1);
    // Switching logging on must create all three files at once, empty, before a frame has been
    // sent or received.
    for (const char* kind : {"TX", "RX", "CB"}) {
        struct stat st {};
        const std::string name = folder() + "/KLIB_Log_COM_" + kind + "_5.txt";
        ASSERT_EQ(::stat(name.c_str(), &st), 0) << name;
        // Owner read and write, with nothing for group and others. The mask drops the file type
        // bits that st_mode also holds.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    // Inline delivery raises the replies before the wait begins, which makes the order of the log
    // lines below predictable.
    peer.setDelivery(Delivery::Inline);
    peer.setResponder([](const SentRequest& r) {
        // The first request byte picks the answer: 06 is acknowledged, 01 is refused with a NAK,
        // and anything else gets the three streaming frames.
        if (r.bytes[0] == 0x06) return std::vector<FakePeer::Reply>{{Frame({0x02})}};
        if (r.bytes[0] == 0x01) return std::vector<FakePeer::Reply>{{Frame({0x03, 0x00, 0x02})}};
        // An error frame, a log frame with a second line and a control character, a written block.
        return std::vector<FakePeer::Reply>{{Frame({0x0D, 0xAB, 0x01, 0x02, 0x07})},
                                            {Frame({0x0E, 'h', 'i', 0x01, '%', 's', '\n', 'n', 'o'})},
                                            {Frame({0x08, 0, 0, 0, 0})}};
    });
    EXPECT_EQ(send(h, {0x06}, KLIB_MODE_DOWNLOAD, 0x02), 1);
    EXPECT_EQ(send(h, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, KLIB_MODE_DOWNLOAD, 0x02), 0);
    // NAK and ACK both raised before the wait: the ACK wins.
    EXPECT_EQ(send(h, {0x07, 0x00, 0x00, 0x00, 0x00, 0xFF}, KLIB_MODE_STREAMING, 0x08), 1);
    // The last request gets no reply and its send is reported as failed, so it ends by timeout; 10
    // ms keeps that short. The log must then hold both the send error and the timeout.
    setProfile(milliseconds(10));
    peer.setResponder(nullptr);
    peer.sendOk = false;
    // 200 bytes, more than the 128 that a line of the TX log shows.
    Bytes big(200, 0x7E);
    big[0] = 0x07;
    send(h, big, KLIB_MODE_STREAMING, 0x08);

    std::string bigLine = "Written frame: ";
    // One 07 and 127 times 7E: the expected line stops after 128 of the 200 bytes.
    for (int i = 0; i < 128; ++i) bigLine += i == 0 ? "07 " : "7E ";
    // In the LOG line the control byte 01 becomes a dot, the percent sign and s are copied as
    // plain text and not read as a format, and the text ends at the line feed, so the second line
    // "no" is missing. The address message comes from the written-block reply, whose address 0
    // equals the expected one.
    EXPECT_EQ(read("TX", 5), "Written frame: 06 \n"
                             "Sync ACK signal received, we can go on:\n"
                             "Written frame: 01 00 00 00 00 00 \n"
                             "Sync NAK signal received, repeating needed:\n"
                             "Written frame: 07 00 00 00 00 FF \n"
                             "Received ERROR frame AB 01 02 07\n"
                             "Received LOG frame: hi.%s\n"
                             "Addresses are matching\n"
                             "Sync ACK signal received, we can go on:\n" +
                                 bigLine + "\nSend ASYNC returned ERROR:\nNo sync signal, timeout ERROR:\n");
    // The callback log keeps the frames as received, check bytes C1 C2 included, and shows the log
    // frame's control bytes in hex where the TX log cleans up its text. The failed last request
    // adds no line, as no frame came back.
    EXPECT_EQ(read("CB", 5), "Received frame (asyncCallbackFunction): 02 C1 C2 \n"
                             "Received frame (asyncCallbackFunction): 03 00 02 C1 C2 \n"
                             "Received frame (asyncCallbackFunction): 0D AB 01 02 07 C1 C2 \n"
                             "Received frame (asyncCallbackFunction): 0E 68 69 01 25 73 0A 6E 6F C1 C2 \n"
                             "Received frame (asyncCallbackFunction): 08 00 00 00 00 C1 C2 \n");
    EXPECT_EQ(read("RX", 5), "");
    // At most 16 bytes of a frame go to the callback log.
    Bytes longFrame = Frame(Bytes(40, 0x0A));
    asyncCallbackFunction(static_cast<uint32_t>(longFrame.size()), longFrame.data(), h);
    const std::string cb = read("CB", 5);
    std::string sixteen;
    for (int i = 0; i < 16; ++i) sixteen += "0A ";
    // The earlier lines are still in the file, so rfind picks out the newest one.
    EXPECT_EQ(cb.substr(cb.rfind("Received")), "Received frame (asyncCallbackFunction): " + sixteen + "\n");
}

TEST_F(KlibLogs, ImagesNameTheLibraryVersionAndASkippedImageIsLogged) {
    ResourceContext h = open(8);
    FakePhone phone(FakePhone::Mode::Streaming);
    peer.setDelivery(Delivery::Inline);
    peer.setResponder([&](const SentRequest& r) { return phone(r); });
    streamdl::SetWarningSink([](const std::string&) {});
    const uint8_t partitions[4] = {}, image[8] = {};
    // Value initialisation leaves the slots not set below empty, and the OEM SBL header is one of
    // them.
    KLIB_ImageTable table{};
    table.slot[KLIB_SLOT_PARTITION_TABLE] = {partitions, 4};
    table.slot[KLIB_SLOT_OEM_SBL] = {image, 8};  // no header
    table.slot[KLIB_SLOT_AMSS] = {image, 8};
    table.slot[KLIB_SLOT_AMSS_HEADER] = {image, 8};
    // The two profiles differ in the version they write into the TX log and in how many bytes of a
    // frame the callback log shows.
    const struct {
        streamdl::KlibProfile profile;
        const char* header;
        size_t callbackLogBytes;
    } cases[] = {{streamdl::EndUserProfile(), "\nKLIB SPEED ver.1.0.9\nSendMBNFileData\n\n", 16},
                 {streamdl::ServiceProfile(), "\nKLIB SPEED ver.1.0.5\nSendMBNFileData\n\n", 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile.version);
        setProfile(milliseconds(20), milliseconds(0), c.profile);
        ASSERT_EQ(KLIB_SetLogging(h, 1), 1);  // the files start empty again
        // A skipped image does not fail the download: the result is still 1.
        EXPECT_EQ(KLIB_DownloadSoftware(h, &table, 0, 1, 1), 1);
        const std::string tx = read("TX", 8);
        const size_t skipped =
            tx.find("Sync ACK signal received, we can go on:\nImage type 4 skipped: its header slot is empty\n");
        const size_t header = tx.find(c.header);
        EXPECT_NE(skipped, std::string::npos);
        EXPECT_NE(header, std::string::npos);
        // The image without a header is passed over before the version header is written, so the
        // skip message stands ahead of it in the file.
        EXPECT_LT(skipped, header);
        // Searching on from one past the first hit shows that the header appears once per
        // download.
        EXPECT_EQ(tx.find(c.header, header + 1), std::string::npos);
        // The callback log shows as many bytes of a frame as the build does.
        const Bytes longFrame = Frame(Bytes(200, 0x0A));
        asyncCallbackFunction(static_cast<uint32_t>(longFrame.size()), longFrame.data(), h);
        const std::string cb = read("CB", 8);
        const std::string last = cb.substr(cb.rfind("Received"));
        // Counts spaces: three in "Received frame (asyncCallbackFunction): " and one after each
        // byte, so 16 bytes give 19 and 128 bytes give 131.
        EXPECT_EQ(std::count(last.begin(), last.end(), ' '), static_cast<std::ptrdiff_t>(3 + c.callbackLogBytes));
    }
}

TEST_F(KlibLogs, ALinkInPlaceOfALogFileIsRefused) {
    ResourceContext h = open(6);
    const std::string target = env.dir() / "elsewhere.txt";
    testsupport::WriteFile(target, "keep");
    // The link takes the exact name of the TX log before logging is switched on, so an open that
    // followed it would reach the target file.
    ASSERT_EQ(::symlink(target.c_str(), (folder() + "/KLIB_Log_COM_TX_6.txt").c_str()), 0);
    // 0 reports the refusal. The target must keep its text, and the port must not be left marked
    // as logging.
    EXPECT_EQ(KLIB_SetLogging(h, 1), 0);
    EXPECT_EQ(testsupport::ReadFile(target), "keep");
    EXPECT_FALSE(fields(h).logging);
}

}  // namespace
}  // namespace klibtest
