// Opus decoder benchmarks, each against a baseline measured in the same run:
//   - decode throughput of OpusDecoder::read against a bare opus_decode_float loop over the same
//     packets (target ratio at least 0.95);
//   - seek cost to 10 %, 50 % and 90 % of a 60-minute and a 2-hour file, forwards (from the
//     start) and backwards (from the end), against a bare decode of 80 ms plus one packet from a
//     reset libopus state (target at most 1.5x), and against a bare decode of the decoder's own
//     pre-roll plus one packet;
//   - resident memory of a whole decoded 60-minute stereo file against the idle process, which
//     reading on demand keeps to the index and the buffers (well below the file's size), and of a
//     loaded and sought 30-minute file of 2.5 ms packets (720,000 packets) per packet, measured
//     first, before anything else has touched the heap.
// Ratios use the median CPU time of the repetitions, which a busy machine disturbs less than wall
// time; the repetitions of the benchmarks run interleaved, so slow spells hit both sides.
#include "fixtures.hpp"
#include "io/byte_stream.hpp"
#include "opus_decoder/opus_decoder.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <opus/opus.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using kavro::fixtures::Bytes;
using kavro::fixtures::Packets;

constexpr int channels = 2;
constexpr int rate = 48000;
constexpr double clip_seconds = 10;

const Packets& clip() {
    static const Packets packets = kavro::fixtures::encode(channels, rate, clip_seconds);
    return packets;
}

std::unique_ptr<kavro::OpusDecoder> decoder_for(const Bytes& file) {
    auto decoder = kavro::OpusDecoder::create(std::make_unique<kavro::io::MemoryStream>(file));
    if (!decoder) {
        std::fprintf(stderr, "decoder: %s\n", decoder.error().to_text().c_str());
        std::abort();
    }
    return std::move(*decoder);
}

// Decodes packets [first, last) with a fresh libopus state; returns the samples produced.
std::size_t bare_decode(const Packets& packets, std::size_t first, std::size_t last) {
    int error = 0;
    ::OpusDecoder* decoder = opus_decoder_create(rate, channels, &error);
    std::vector<float> area(5760 * channels);
    std::size_t samples = 0;
    for (std::size_t i = first; i < last; ++i) {
        const auto& p = packets[i];
        int n = opus_decode_float(decoder, reinterpret_cast<const unsigned char*>(p.data()),
                                  static_cast<opus_int32>(p.size()), area.data(), 5760, 0);
        samples += static_cast<std::size_t>(n) * channels;
        benchmark::DoNotOptimize(area.data());
    }
    opus_decoder_destroy(decoder);
    return samples;
}

std::size_t drain(kavro::OpusDecoder& decoder) {
    std::vector<float> block(4096);
    std::size_t total = 0;
    while (std::size_t n = decoder.read(block)) {
        benchmark::DoNotOptimize(block.data());
        total += n;
    }
    return total;
}

// ---- throughput: one minute of audio ----

const Packets& minute() {
    static const Packets packets = kavro::fixtures::repeat(clip(), 6);
    return packets;
}

void BM_BareDecodeLoop(benchmark::State& state) {
    std::size_t samples = 0;
    for (auto _ : state)
        samples += bare_decode(minute(), 0, minute().size());
    state.SetItemsProcessed(static_cast<std::int64_t>(samples));
}

void BM_OpusDecoderRead(benchmark::State& state) {
    auto decoder = decoder_for(kavro::fixtures::ogg_opus(channels, rate, minute()));
    std::size_t samples = 0;
    for (auto _ : state) {
        (void)decoder->seek(kavro::Duration{});
        samples += drain(*decoder);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(samples));
}

// ---- seeking in an hour and in two ----

const Packets& long_file(int minutes) {
    static const Packets hour = kavro::fixtures::repeat(clip(), 360);
    static const Packets two_hours = kavro::fixtures::repeat(clip(), 720);
    return minutes == 60 ? hour : two_hours;
}

kavro::OpusDecoder& long_decoder(int minutes) {
    static const auto hour = decoder_for(kavro::fixtures::ogg_opus(channels, rate, long_file(60)));
    static const auto two_hours =
        decoder_for(kavro::fixtures::ogg_opus(channels, rate, long_file(120)));
    return minutes == 60 ? *hour : *two_hours;
}

// Arguments: file length in minutes, target in per cent of it, 1 to come from the end.
void BM_Seek(benchmark::State& state) {
    const auto minutes = static_cast<int>(state.range(0));
    auto& decoder = long_decoder(minutes);
    const kavro::Duration from{state.range(2) != 0 ? static_cast<std::uint64_t>(minutes) * 60 : 0,
                               0};
    const kavro::Duration to = *kavro::Duration::from_secs_f64(
        static_cast<double>(minutes) * 60.0 * static_cast<double>(state.range(1)) / 100.0);
    for (auto _ : state) {
        state.PauseTiming();
        (void)decoder.seek(from);
        state.ResumeTiming();
        (void)decoder.seek(to);
    }
}

// libopus reset, then `ms` of packets and one more, from the middle of the file: what a seek
// by the table has to decode.
void bare_preroll(benchmark::State& state, std::size_t ms) {
    const Packets& packets = long_file(60);
    const std::size_t first = packets.size() / 2;
    const std::size_t count = ms / 20 + 1;
    int error = 0;
    ::OpusDecoder* decoder = opus_decoder_create(rate, channels, &error);
    std::vector<float> area(5760 * channels);
    for (auto _ : state) {
        opus_decoder_ctl(decoder, OPUS_RESET_STATE);
        for (std::size_t i = first; i < first + count; ++i) {
            const auto& p = packets[i];
            int n = opus_decode_float(decoder, reinterpret_cast<const unsigned char*>(p.data()),
                                      static_cast<opus_int32>(p.size()), area.data(), 5760, 0);
            benchmark::DoNotOptimize(n);
            benchmark::DoNotOptimize(area.data());
        }
    }
    opus_decoder_destroy(decoder);
}

void BM_Bare80msPlusPacket(benchmark::State& state) {
    bare_preroll(state, 80);
}

void BM_BarePreRollPlusPacket(benchmark::State& state) {
    bare_preroll(state, kavro::OpusDecoder::preroll_ms);
}

void throughput_runs(benchmark::internal::Benchmark* b) {
    b->Repetitions(11)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
}
void seek_runs(benchmark::internal::Benchmark* b) {
    b->Iterations(200)->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_BareDecodeLoop)->Apply(throughput_runs);
BENCHMARK(BM_OpusDecoderRead)->Apply(throughput_runs);
BENCHMARK(BM_Seek)
    ->ArgsProduct({{60, 120}, {10, 50, 90}, {0, 1}})
    ->ArgNames({"min", "pct", "back"})
    ->Apply(seek_runs);
BENCHMARK(BM_Bare80msPlusPacket)->Apply(seek_runs);
BENCHMARK(BM_BarePreRollPlusPacket)->Apply(seek_runs);

// ---- resident memory ----

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages_total = 0, pages_resident = 0;
    statm >> pages_total >> pages_resident;
    return pages_resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A decoder loaded the way the player loads one: from a file, written here and removed once
// read. `idle` is the resident size just before the load.
struct Loaded {
    std::unique_ptr<kavro::OpusDecoder> decoder;
    std::uintmax_t file_size;
    std::size_t idle;
};

Loaded load_from_file(Packets packets, const char* name) {
    const auto path = std::filesystem::temp_directory_path() /
                      (std::string(name) + "-" + std::to_string(::getpid()) + ".opus");
    kavro::fixtures::write_file(path.string(), kavro::fixtures::ogg_opus(channels, rate, packets));
    packets = {};
    ::malloc_trim(0);
    Loaded out{nullptr, std::filesystem::file_size(path), resident_bytes()};
    auto file = kavro::io::FileReader::open(path.string());
    auto decoder =
        kavro::OpusDecoder::create(std::make_unique<kavro::io::FileReader>(std::move(*file)));
    std::filesystem::remove(path);
    out.decoder = std::move(*decoder);
    return out;
}

// Resident bytes now less those at `idle`; below 0 when the load gave back more than it took.
double above(std::size_t idle) {
    return static_cast<double>(resident_bytes()) - static_cast<double>(idle);
}

void measure_memory() {
    auto loaded = load_from_file(kavro::fixtures::repeat(clip(), 360), "kavro-opus-bench");
    const std::size_t samples = drain(*loaded.decoder);
    const double used = above(loaded.idle);
    const auto file_size = static_cast<double>(loaded.file_size);
    std::printf(
        "Memory: 60-minute stereo file of %.1f MB (%zu samples decoded): resident %+.2f MB "
        "against idle, %.3f of the file's size\n",
        file_size / 1e6, samples, used / 1e6, used / file_size);
}

// The index's share: a loaded (not wholly decoded) file of 720,000 packets.
void measure_table_memory() {
    // 10 s of 2.5 ms packets, 180 times: 30 minutes.
    Packets packets =
        kavro::fixtures::repeat(kavro::fixtures::encode(channels, rate, 10, 2.5), 180);
    const std::size_t packet_count = packets.size();
    auto loaded = load_from_file(std::move(packets), "kavro-opus-bench-short");
    (void)loaded.decoder->seek(kavro::Duration{900, 0});
    std::vector<float> block(96000);
    (void)loaded.decoder->read(block);
    const double used = above(loaded.idle);
    const auto file_size = static_cast<double>(loaded.file_size);
    std::printf(
        "Memory: 30-minute stereo file of 2.5 ms packets, %.1f MB, %zu packets, loaded: resident "
        "%+.2f MB against idle, %.2f bytes per packet\n",
        file_size / 1e6, packet_count, used / 1e6, used / static_cast<double>(packet_count));
}

// Keeps the medians for the ratios printed at the end.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> medians;  // function name -> CPU time in its unit

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.aggregate_name == "median") {
                std::string name = run.run_name.function_name;
                if (!run.run_name.args.empty())
                    name += "/" + run.run_name.args;
                medians[name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    measure_memory();
    measure_table_memory();
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& m = reporter.medians;
    auto ratio = [&](const char* what, const char* num, const char* den, const char* note) {
        if (m.contains(num) && m.contains(den)) {
            std::printf("%s: %.3f%s\n", what, m[num] / m[den], note);
        }
    };
    std::printf("\nMedians: ratios from the same run\n");
    ratio("Decode throughput, OpusDecoder / bare opus_decode_float loop", "BM_BareDecodeLoop",
          "BM_OpusDecoderRead", " (target >= 0.95)");
    for (int minutes : {60, 120}) {
        for (int pct : {10, 50, 90}) {
            for (int back : {0, 1}) {
                const std::string name =
                    fmt::format("BM_Seek/min:{}/pct:{}/back:{}", minutes, pct, back);
                if (!m.contains(name))
                    continue;
                std::printf("Seek to %d%% of %d min %s: %.0f us", pct, minutes,
                            back != 0 ? "from the end" : "from the start", m[name]);
                if (m.contains("BM_Bare80msPlusPacket")) {
                    std::printf(", %.2fx decoding 80 ms + one packet (target <= 1.5x)",
                                m[name] / m["BM_Bare80msPlusPacket"]);
                }
                if (m.contains("BM_BarePreRollPlusPacket")) {
                    std::printf(", %.2fx decoding the %u ms pre-roll + one packet",
                                m[name] / m["BM_BarePreRollPlusPacket"],
                                kavro::OpusDecoder::preroll_ms);
                }
                std::printf("\n");
            }
        }
    }
    benchmark::Shutdown();
    return 0;
}
