// HDLC framing throughput: encode with check sequence, decode with check, by payload size and
// share of bytes that need escaping. Payload bytes per second are reported.
#include "hdlc_codec.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Payload of n bytes where escapePercent of them, spread evenly, are 0x7D/0x7E and the rest
// random other bytes.
Bytes MakePayload(size_t n, int escapePercent) {
    std::mt19937 rng(static_cast<unsigned>(n * 101 + static_cast<size_t>(escapePercent)));
    Bytes p(n);
    for (size_t i = 0; i < n; ++i) {
        const bool control = (i + 1) * static_cast<size_t>(escapePercent) / 100 > i * static_cast<size_t>(escapePercent) / 100;
        if (control) {
            p[i] = static_cast<uint8_t>(0x7D + rng() % 2);
        } else {
            do p[i] = static_cast<uint8_t>(rng());
            while (p[i] == 0x7D || p[i] == 0x7E);
        }
    }
    return p;
}

// Payloads whose stuffed form would exceed the 4096-byte frame limit are shrunk to the largest
// that fits (4093 bytes at 1 % escapes become 4051, at 100 % 2046); the counter shows the size.
size_t PayloadSize(benchmark::State& state) {
    const size_t pct = static_cast<size_t>(state.range(1));
    size_t n = static_cast<size_t>(state.range(0));
    while (n + (n * pct + 99) / 100 + 4 > hdlc::kMaxStuffed) --n;
    return n;
}

// Random bytes, as a phone's memory dump would be: about 0.8 % need escaping.
Bytes RandomPayload(size_t n) {
    std::mt19937 rng(7);
    Bytes payload(n);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    return payload;
}

// Frames the payload once per iteration; payload bytes per second.
void RunEncode(benchmark::State& state, const Bytes& payload) {
    uint8_t out[hdlc::kMaxFrame];
    for (auto _ : state) {
        benchmark::DoNotOptimize(hdlc::EncodeFrame(payload.data(), payload.size(), false, out, sizeof out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}

// Feeds the payload's frame to the streaming deframer once per iteration; every frame must check.
void RunDeframer(benchmark::State& state, const Bytes& payload) {
    const Bytes wire = hdlc::EncodeFrame(payload, false);
    if (wire.empty()) state.SkipWithError("payload does not fit a frame");
    hdlc::Deframer deframer;
    size_t good = 0;
    for (auto _ : state) {
        deframer.Feed(wire.data(), wire.size(), [&](hdlc::Deframer::Event e, const uint8_t* b, size_t n) {
            good += e == hdlc::Deframer::Event::Frame && hdlc::HasGoodFcs(b, n);
        });
        benchmark::DoNotOptimize(good);
    }
    if (good != static_cast<size_t>(state.iterations())) state.SkipWithError("frame did not check");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}

void BM_EncodeRandom(benchmark::State& state) { RunEncode(state, RandomPayload(static_cast<size_t>(state.range(0)))); }

void BM_DecodeRandom(benchmark::State& state) { RunDeframer(state, RandomPayload(static_cast<size_t>(state.range(0)))); }

void BM_Encode(benchmark::State& state) {
    const Bytes payload = MakePayload(PayloadSize(state), static_cast<int>(state.range(1)));
    RunEncode(state, payload);
    state.counters["payload"] = static_cast<double>(payload.size());
}

void BM_DecodeDeframer(benchmark::State& state) {
    RunDeframer(state, MakePayload(PayloadSize(state), static_cast<int>(state.range(1))));
}

void BM_DecodeFrame(benchmark::State& state) {
    const Bytes payload = MakePayload(PayloadSize(state), static_cast<int>(state.range(1)));
    const Bytes wire = hdlc::EncodeFrame(payload, false);
    uint8_t out[hdlc::kMaxStuffed];
    size_t good = 0;
    for (auto _ : state) {
        const long n = hdlc::DecodeFrame(wire.data(), wire.size(), out, sizeof out);
        good += n > 0 && hdlc::HasGoodFcs(out, static_cast<size_t>(n));
        benchmark::ClobberMemory();
    }
    if (good != static_cast<size_t>(state.iterations())) state.SkipWithError("frame did not check");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()));
}

void BM_Crc16(benchmark::State& state) {
    const Bytes payload = MakePayload(static_cast<size_t>(state.range(0)), 0);
    for (auto _ : state) benchmark::DoNotOptimize(hdlc::Crc16(payload.data(), payload.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : {16, 1024, 4093})
        for (int64_t pct : {0, 1, 100}) b->Args({size, pct});
    b->ArgNames({"bytes", "escape%"});
}

BENCHMARK(BM_Encode)->Apply(Sizes);
BENCHMARK(BM_DecodeDeframer)->Apply(Sizes);
BENCHMARK(BM_DecodeFrame)->Apply(Sizes);
BENCHMARK(BM_EncodeRandom)->Arg(1024);
BENCHMARK(BM_DecodeRandom)->Arg(1024);
BENCHMARK(BM_Crc16)->Arg(16)->Arg(1024)->Arg(4093);

}  // namespace

BENCHMARK_MAIN();
