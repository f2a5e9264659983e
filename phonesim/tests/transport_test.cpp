// Ports, descriptors and the HDLC side of the simulated phone, seen from a plain host port.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>

#include "host_port.h"
#include "phonesim/phone.h"
#include "platform/usb_ports.h"
#include "testsupport/test_env.h"

namespace {

using namespace phonesim_test;
using phonesim::Phone;
using phonesim::PhoneOptions;
using phonesim::Port;

TEST(PhonesimTransport, RandomPayloadsRoundTripThroughLoopback) {
    testsupport::TestEnv env;
    Phone phone;
    phone.start();
    HostPort host(phone.linkPath(Port::Diag));
    ASSERT_TRUE(host.ok());

    std::mt19937 rng(1234);
    std::vector<Bytes> sent;
    Bytes wire;
    // Payloads full of flag and escape bytes, sizes up to the largest that always fits a frame.
    for (size_t size : {1u, 2u, 3u, 17u, 255u, 1000u, 2040u}) {
        Bytes p(size);
        p[0] = 0x7B;
        for (size_t i = 1; i < size; ++i) p[i] = static_cast<uint8_t>(rng() % 4 == 0 ? 0x7D + rng() % 2 : rng());
        sent.push_back(p);
        Bytes f = hdlc::EncodeFrame(p, size % 2 == 1);
        wire.insert(wire.end(), f.begin(), f.end());
    }
    // Written in odd pieces, so escapes and flags land on piece edges.
    for (size_t at = 0; at < wire.size();) {
        size_t n = std::min<size_t>(1 + rng() % 97, wire.size() - at);
        ASSERT_TRUE(host.write(Bytes(wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(at + n))));
        at += n;
    }
    auto frames = Deframe(host.readUntil(Frames(sent.size()), Millis(5000)));
    ASSERT_EQ(frames.size(), sent.size());
    auto log = phone.requests(Port::Diag);
    ASSERT_EQ(log.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(frames[i].crcOk);
        EXPECT_EQ(frames[i].payload, sent[i]) << "packet " << i;
        EXPECT_EQ(log[i].bytes, sent[i]);
        EXPECT_EQ(log[i].kind, phonesim::RequestKind::Hdlc);
        EXPECT_TRUE(log[i].crcOk);
    }
}

TEST(PhonesimTransport, AnswersVersionUnknownCommandsAndIgnoresBadFrames) {
    testsupport::TestEnv env;
    Phone phone;
    phone.start();
    HostPort host(phone.linkPath(Port::Diag));
    ASSERT_TRUE(host.ok());

    auto version = Exchange(host, {0x00});
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(version[0].payload[0], 0x00);
    EXPECT_GT(version[0].payload.size(), 1u);

    phone.setVersionAnswer({0x00});
    version = Exchange(host, {0x00});
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(version[0].payload, Bytes{0x00});

    auto unknown = Exchange(host, {0x55, 0x7E, 0x01});
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].payload, (Bytes{0x13, 0x55, 0x7E, 0x01}));

    // A frame with a spoiled check sequence is logged and gets no answer; a lone flag is nothing.
    Bytes bad = hdlc::EncodeFrame({0x7B, 0x01}, false);
    bad[1] ^= 0xFF;
    host.write(Bytes{0x7E});
    host.write(bad);
    auto after = Exchange(host, {0x7B, 0x02});
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].payload, (Bytes{0x7B, 0x02}));
    auto log = phone.requests();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_FALSE(log[3].crcOk);
    EXPECT_TRUE(log[4].crcOk);
}

TEST(PhonesimTransport, HostCanCloseAndReopenThePort) {
    testsupport::TestEnv env;
    Phone phone;
    phone.start();
    for (int round = 0; round < 3; ++round) {
        HostPort host(phone.linkPath(Port::Diag));
        ASSERT_TRUE(host.ok());
        auto reply = Exchange(host, {0x7B, static_cast<uint8_t>(round)});
        ASSERT_EQ(reply.size(), 1u) << "round " << round;
        EXPECT_FALSE(host.hungUp());
    }
}

std::map<std::string, std::string> ReadDesc(const std::string& path) {
    std::map<std::string, std::string> kv;
    std::istringstream in(testsupport::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

TEST(PhonesimTransport, PublishesLinksAndDescriptorsAndPicksFreeNumbers) {
    testsupport::TestEnv env;
    // COM1 is taken by something else in the folder.
    ASSERT_EQ(symlink("/dev/null", (env.portDir() + "/COM1").c_str()), 0);
    PhoneOptions o;
    o.vendorId = 0x1234;
    o.productId = 0xABCD;
    Phone a(o), b;
    a.start();
    b.start();
    std::set<int> numbers = {a.comNumber(Port::Modem), a.comNumber(Port::Diag), b.comNumber(Port::Modem),
                             b.comNumber(Port::Diag)};
    EXPECT_EQ(numbers, (std::set<int>{2, 3, 4, 5}));
    EXPECT_NE(a.parentKey(), b.parentKey());

    auto modem = ReadDesc(a.linkPath(Port::Modem) + ".desc");
    auto diag = ReadDesc(a.linkPath(Port::Diag) + ".desc");
    EXPECT_EQ(modem["vendor_id"], "1234");
    EXPECT_EQ(modem["product_id"], "abcd");
    EXPECT_EQ(modem["class"], "Modem");
    EXPECT_EQ(diag["class"], "Ports");
    EXPECT_EQ(modem["parent"], a.parentKey());
    EXPECT_EQ(diag["parent"], a.parentKey());
    EXPECT_EQ(modem["interface"], "0");  // the phone's USB interface 0 is its modem port
    EXPECT_EQ(diag["interface"], "1");
    EXPECT_EQ(diag["com"], std::to_string(a.comNumber(Port::Diag)));
    EXPECT_EQ(diag["tty"], a.ttyPath(Port::Diag));
    EXPECT_EQ(std::filesystem::read_symlink(a.linkPath(Port::Diag)).string(), a.ttyPath(Port::Diag));

    // A requested number that is taken is an error, not a silent substitute.
    PhoneOptions taken;
    taken.diagCom = a.comNumber(Port::Diag);
    Phone c(taken);
    EXPECT_THROW(c.start(), std::runtime_error);

    std::string link = a.linkPath(Port::Diag);
    a.stop();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    EXPECT_FALSE(std::filesystem::exists(link + ".desc"));
    EXPECT_EQ(a.comNumber(Port::Diag), 0);
}

TEST(PhonesimTransport, UnsolicitedOutputAndHandlers) {
    testsupport::TestEnv env;
    Phone phone;
    phone.start();
    HostPort host(phone.linkPath(Port::Diag));
    ASSERT_TRUE(host.ok());

    phone.sendRaw(Port::Diag, B("hello"));
    EXPECT_EQ(host.readText("hello", Millis(3000)), "hello");

    phone.sendFrame(Port::Diag, {0x79, 0x01}, {.leadingFlag = true, .badCrc = true});
    phone.sendBurst(Port::Diag, {0x10, 0x7E}, 50);
    auto frames = Deframe(host.readUntil(Frames(51), Millis(3000)));
    ASSERT_EQ(frames.size(), 51u);
    EXPECT_FALSE(frames[0].crcOk);
    EXPECT_EQ(frames[0].payload, (Bytes{0x79, 0x01}));
    EXPECT_TRUE(frames[50].crcOk);
    EXPECT_EQ(frames[50].payload, (Bytes{0x10, 0x7E}));

    // A handler replaces the built-in service; nullopt keeps the phone silent.
    phone.setHandler(0x7B, [](const Bytes& r) -> std::optional<Bytes> {
        if (r.size() > 1 && r[1] == 0) return std::nullopt;
        return Bytes{0x7B, 0xAA};
    });
    phone.injectBeforeNextReply(Port::Diag, {0x60, 0x00, 0x00});
    host.writeFrame({0x7B, 0x00});
    auto reply = Exchange(host, {0x7B, 0x01}, 2);
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0].payload, (Bytes{0x60, 0x00, 0x00}));
    EXPECT_EQ(reply[1].payload, (Bytes{0x7B, 0xAA}));

    // With a request prefix the stray packet waits for the reply to that request.
    phone.injectBeforeNextReply(Port::Diag, {0x7B, 0x55}, {}, {0x7B, 0x02});
    reply = Exchange(host, {0x7B, 0x01}, 1);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].payload, (Bytes{0x7B, 0xAA}));
    reply = Exchange(host, {0x7B, 0x02}, 2);
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0].payload, (Bytes{0x7B, 0x55}));
    EXPECT_EQ(reply[1].payload, (Bytes{0x7B, 0xAA}));
}

// A host that floods requests and never reads its answers must not make the phone queue them
// without end: the phone stops taking requests until the host reads, and loses none of them.
TEST(PhonesimTransport, HostThatNeverReadsStallsInsteadOfGrowingTheQueue) {
    testsupport::TestEnv env;
    Phone phone;
    phone.start();
    HostPort host(phone.linkPath(Port::Diag));
    ASSERT_TRUE(host.ok());
    Bytes ping(1000, 0x31);
    ping[0] = 0x7B;
    const Bytes frame = hdlc::EncodeFrame(ping);
    constexpr size_t kLimit = 32u << 20;
    size_t accepted = 0;
    bool stalled = false;
    while (accepted < kLimit && !stalled) {
        const size_t at = accepted % frame.size();
        const ssize_t n = ::write(host.fd(), frame.data() + at, frame.size() - at);
        if (n > 0) {
            accepted += static_cast<size_t>(n);
            continue;
        }
        ASSERT_EQ(errno, EAGAIN);
        pollfd p{host.fd(), POLLOUT, 0};
        stalled = ::poll(&p, 1, 300) == 0;
    }
    EXPECT_TRUE(stalled);
    EXPECT_LT(accepted, size_t{8} << 20);
    // Once the host reads, every whole request it wrote is answered, in order.
    const size_t whole = accepted / frame.size();
    auto frames = Deframe(host.readUntil(Frames(whole), Millis(60000)));
    ASSERT_EQ(frames.size(), whole);
    for (const auto& f : frames) EXPECT_EQ(f.payload, ping);
    EXPECT_EQ(phone.requests(Port::Diag).size(), whole);
}

// A host that never stops sending cannot grow the request log without end: it keeps the newest
// requests within its bound, and the waits and the dump still count every request.
TEST(PhonesimTransport, RequestLogKeepsTheNewestWithinItsBound) {
    testsupport::TestEnv env;
    PhoneOptions options;
    options.requestLogBytes = 20 * (sizeof(phonesim::Request) + 2);
    Phone phone(options);
    phone.start();
    HostPort host(phone.linkPath(Port::Diag));
    ASSERT_TRUE(host.ok());
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(host.writeFrame({0x7B, static_cast<uint8_t>(i)}));
    EXPECT_TRUE(phone.waitForRequests(Port::Diag, 100, Millis(5000)));
    EXPECT_TRUE(phone.waitForRequests(100, Millis(0)));
    EXPECT_FALSE(phone.waitForRequests(101, Millis(0)));
    const auto log = phone.requests();
    ASSERT_EQ(log.size(), 20u);
    for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].bytes, (Bytes{0x7B, static_cast<uint8_t>(80 + i)}));
    EXPECT_EQ(phone.requests(Port::Diag).size(), 20u);
    const std::string dumpDir = env.dir() / "dump";
    phone.dump(dumpDir);
    const std::string state = testsupport::ReadFile(dumpDir + "/state.txt");
    EXPECT_NE(state.find("requests=20\nrequests_let_go=80\n"), std::string::npos) << state;
    phone.clearRequests();
    EXPECT_FALSE(phone.waitForRequests(Port::Diag, 1, Millis(0)));
    EXPECT_TRUE(phone.requests().empty());
}

// Phones in one port folder: numbers and keys of their own, grouped by the host as two phones,
// each answering for itself; one that resets keeps its numbers while away, even from a phone
// started meanwhile.
TEST(PhonesimTransport, SeveralPhonesInOneFolderServeIndependently) {
    testsupport::TestEnv env;
    Phone a, b;
    a.start();
    b.start();
    a.setImei("111111111111111");
    b.setImei("222222222222222");
    a.setResetBehaviour(Millis(300));

    const auto functions = platform::ListUsbFunctionsInPortDir(env.portDir());
    ASSERT_TRUE(functions.has_value());
    const auto groups = platform::GroupPhonePorts(*functions, {{0x05C6, 0x6000}});
    ASSERT_EQ(groups.size(), 2u);
    for (const Phone* phone : {&a, &b}) {
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.key == phone->parentKey(); });
        ASSERT_NE(group, groups.end());
        EXPECT_EQ(group->port[0], phone->comNumber(Port::Modem));  // interface 0: the modem port
        EXPECT_EQ(group->port[1], phone->comNumber(Port::Diag));   // interface 1: the diagnostic port
    }

    HostPort hostA(a.linkPath(Port::Diag)), hostB(b.linkPath(Port::Diag));
    auto imeiByte1 = [](HostPort& host) {
        auto frames = Exchange(host, {0x26, 0x26, 0x02});
        return frames.size() == 1 && frames[0].payload.size() == 133 ? frames[0].payload[4] : -1;
    };
    EXPECT_EQ(imeiByte1(hostA), 0x1A);
    EXPECT_EQ(imeiByte1(hostB), 0x2A);
    HostPort modemA(a.linkPath(Port::Modem));
    modemA.write("AT+CMEC=1\r");
    EXPECT_EQ(modemA.readText("OK\r\n", Millis(3000)), "\r\nOK\r\n");
    EXPECT_TRUE(a.keypadControlledByHost());
    EXPECT_FALSE(b.keypadControlledByHost());

    const std::set<int> numbersOfA = {a.comNumber(Port::Modem), a.comNumber(Port::Diag)};
    ASSERT_EQ(Exchange(hostA, {0x29, 2, 0}).size(), 1u);
    ASSERT_TRUE(a.waitAbsent(Millis(3000)));
    EXPECT_EQ(Exchange(hostB, {0x7B, 0x05}).size(), 1u);  // b goes on answering
    Phone c;
    c.start();
    EXPECT_FALSE(numbersOfA.count(c.comNumber(Port::Modem)));
    EXPECT_FALSE(numbersOfA.count(c.comNumber(Port::Diag)));
    // Not even asked for by number.
    PhoneOptions asking;
    asking.diagCom = *numbersOfA.rbegin();
    Phone d(asking);
    EXPECT_THROW(d.start(), std::runtime_error);
    ASSERT_TRUE(a.waitPresent(Millis(5000)));
    EXPECT_EQ((std::set<int>{a.comNumber(Port::Modem), a.comNumber(Port::Diag)}), numbersOfA);
    HostPort again(a.linkPath(Port::Diag));
    EXPECT_EQ(imeiByte1(again), 0x1A);
    EXPECT_EQ(b.resetCount(), 0);
    EXPECT_EQ(a.resetCount(), 1);
}

}  // namespace
