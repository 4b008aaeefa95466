// Opus decoder benchmarks, each against a baseline measured in the same run:
//   - decode throughput of OpusDecoder::read against a bare opus_decode_float loop over the same
//     packets (target ratio at least 0.95);
//   - seek cost in a 60-minute file: to 50 % from the start, and backwards from 90 % to 10 %,
//     each against a bare decode of the same stretch of packets;
//   - resident memory of a whole decoded 60-minute stereo file against its file size (target at
//     most 1.15), measured first, before anything else has touched the heap.
// Ratios use the median CPU time of the repetitions, which a busy machine disturbs less than wall
// time; the repetitions of the benchmarks run interleaved, so slow spells hit both sides.
#include "fixtures.hpp"
#include "io/byte_stream.hpp"
#include "opus_decoder/opus_decoder.hpp"

#include <benchmark/benchmark.h>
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

// ---- seeking in an hour ----

constexpr std::size_t hour_repeats = 360;

const Packets& hour() {
    static const Packets packets = kavro::fixtures::repeat(clip(), hour_repeats);
    return packets;
}

kavro::OpusDecoder& hour_decoder() {
    static const auto decoder = decoder_for(kavro::fixtures::ogg_opus(channels, rate, hour()));
    return *decoder;
}

kavro::Duration minutes(std::uint64_t m) {
    return {m * 60, 0};
}

void BM_SeekToHalfFromStart(benchmark::State& state) {
    auto& decoder = hour_decoder();
    for (auto _ : state) {
        state.PauseTiming();
        (void)decoder.seek(kavro::Duration{});
        state.ResumeTiming();
        (void)decoder.seek(minutes(30));
    }
}

void BM_BareDecodeToHalf(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(bare_decode(hour(), 0, hour().size() / 2));
}

void BM_SeekBackwardsFrom90To10(benchmark::State& state) {
    auto& decoder = hour_decoder();
    for (auto _ : state) {
        state.PauseTiming();
        (void)decoder.seek(minutes(54));
        state.ResumeTiming();
        (void)decoder.seek(minutes(6));
    }
}

void BM_BareDecodeTo10(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(bare_decode(hour(), 0, hour().size() / 10));
}

void throughput_runs(benchmark::internal::Benchmark* b) {
    b->Repetitions(11)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
}
// A seek in an hour takes seconds: one per repetition.
void seek_runs(benchmark::internal::Benchmark* b) {
    b->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_BareDecodeLoop)->Apply(throughput_runs);
BENCHMARK(BM_OpusDecoderRead)->Apply(throughput_runs);
BENCHMARK(BM_SeekToHalfFromStart)->Apply(seek_runs);
BENCHMARK(BM_BareDecodeToHalf)->Apply(seek_runs);
BENCHMARK(BM_SeekBackwardsFrom90To10)->Apply(seek_runs);
BENCHMARK(BM_BareDecodeTo10)->Apply(seek_runs);

// ---- resident memory ----

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages_total = 0, pages_resident = 0;
    statm >> pages_total >> pages_resident;
    return pages_resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void measure_memory() {
    const auto path = std::filesystem::temp_directory_path() /
                      ("kavro-opus-bench-" + std::to_string(::getpid()) + ".opus");
    {
        Packets packets = kavro::fixtures::repeat(clip(), hour_repeats);
        kavro::fixtures::write_file(path.string(),
                                    kavro::fixtures::ogg_opus(channels, rate, packets));
    }
    ::malloc_trim(0);
    const auto file_size = std::filesystem::file_size(path);
    const std::size_t idle = resident_bytes();
    auto file = kavro::io::FileReader::open(path.string());
    auto decoder =
        kavro::OpusDecoder::create(std::make_unique<kavro::io::FileReader>(std::move(*file)));
    std::filesystem::remove(path);
    const std::size_t samples = drain(**decoder);
    const std::size_t used = resident_bytes() - idle;
    std::printf(
        "Memory: 60-minute stereo file of %.1f MB (%zu samples decoded): resident %.1f MB above "
        "idle, ratio %.3f (target <= 1.15)\n",
        static_cast<double>(file_size) / 1e6, samples, static_cast<double>(used) / 1e6,
        static_cast<double>(used) / static_cast<double>(file_size));
}

// Keeps the medians for the ratios printed at the end.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> medians;  // function name -> CPU time in its unit

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.aggregate_name == "median") {
                medians[run.run_name.function_name] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    measure_memory();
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
    if (m.contains("BM_SeekToHalfFromStart")) {
        std::printf("Seek to 50%% of 60 min from the start: %.0f ms\n",
                    m["BM_SeekToHalfFromStart"]);
        std::printf("Backwards seek 90%% -> 10%% of 60 min: %.0f ms\n",
                    m["BM_SeekBackwardsFrom90To10"]);
    }
    ratio("Seek to 50%, cost / bare decode of the same 30 min", "BM_SeekToHalfFromStart",
          "BM_BareDecodeToHalf", "");
    ratio("Backwards seek to 10%, cost / bare decode of the same 6 min",
          "BM_SeekBackwardsFrom90To10", "BM_BareDecodeTo10", "");
    benchmark::Shutdown();
    return 0;
}
