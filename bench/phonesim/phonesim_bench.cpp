// Throughput of the simulated phone over its pty: EFS2 writes and reads in the chunk sizes the
// host uses (target: 1 MB in 512-byte chunks at 2 MB/s or more), and the loopback round trip.
#include <benchmark/benchmark.h>

#include "efs_client.h"
#include "phone_rig.h"

namespace {

using namespace phonesim_test;

using Rig = PhoneRig;

void BM_EfsWrite1MiB(benchmark::State& state) {
    Rig rig;
    const size_t total = 1 << 20;
    Bytes data(total);
    for (size_t i = 0; i < total; ++i) data[i] = static_cast<uint8_t>(i * 7);
    for (auto _ : state) {
        uint32_t fd = GetU32(Ask(*rig.host, EfsOpen("/big.bin", 577, 438)), 4);
        for (uint32_t at = 0; at < total; at += 512) {
            Bytes a = Ask(*rig.host, EfsWrite(fd, at, data.data() + at, 512));
            if (GetI32(a, 12) != 512) state.SkipWithError("short write");
        }
        Ask(*rig.host, EfsClose(fd));
        rig.phone.clearRequests();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_EfsWrite1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EfsRead1MiB(benchmark::State& state) {
    Rig rig;
    const size_t total = 1 << 20;
    rig.phone.efsPutFile("/big.bin", Bytes(total, 0x7E));  // every byte escaped on the wire
    for (auto _ : state) {
        uint32_t fd = GetU32(Ask(*rig.host, EfsOpen("/big.bin", 0, 292)), 4);
        for (uint32_t at = 0;;) {
            Bytes a = Ask(*rig.host, EfsRead(fd, 516, at));
            int32_t n = GetI32(a, 12);
            if (n <= 0) break;
            at += static_cast<uint32_t>(n);
        }
        Ask(*rig.host, EfsClose(fd));
        rig.phone.clearRequests();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_EfsRead1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoopbackRoundTrip(benchmark::State& state) {
    Rig rig;
    Bytes ping{0x7B, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (auto _ : state) {
        if (Ask(*rig.host, ping).size() != ping.size()) state.SkipWithError("no echo");
    }
    rig.phone.clearRequests();
}
BENCHMARK(BM_LoopbackRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
