// GIF codec benchmarks: LZW against giflib on the same rasters, quantizer, whole encoder.
#include "GIF/GIFEncoder.h"
#include "GIF/LZW.h"
#include "GIF/MemoryFrames.h"
#include "GIF/Quantizer.h"
#include "GIFSynthetic.h"

#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <sched.h>

#include <cstring>

using namespace VelkoCore;

namespace {

constexpr int rasterW = 1280, rasterH = 720;

const std::vector<std::uint8_t>& raster(int kind)
{
    static const std::vector<std::uint8_t> screen = VelkoBench::screenIndices(rasterW, rasterH);
    static const std::vector<std::uint8_t> noisy = VelkoBench::noisyIndices(rasterW, rasterH);
    return kind == 0 ? screen : noisy;
}

const char* rasterName(int kind)
{
    return kind == 0 ? "screen" : "noisy";
}

void BM_LZW(benchmark::State& state)
{
    const auto& indices = raster(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = LZW::encode(indices, 8);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(rasterName(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * indices.size()));
    state.counters["out_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LZW)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

int appendToVector(GifFileType* gif, const GifByteType* data, int n)
{
    auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
    out->insert(out->end(), data, data + n);
    return n;
}

// giflib's encoder on the same raster and code size (a 256-entry table), into memory. Its file
// adds a few dozen bytes of header around the image data.
void BM_GiflibPutLine(benchmark::State& state)
{
    const auto& indices = raster(static_cast<int>(state.range(0)));
    std::vector<std::uint8_t> out;
    GifColorType colors[256];
    for (int i = 0; i < 256; ++i)
        colors[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(i), static_cast<GifByteType>(i)};
    std::vector<GifPixelType> line(rasterW);
    for (auto _ : state) {
        out.clear();
        out.reserve(indices.size() / 2 + 16);
        int err = 0;
        GifFileType* gif = EGifOpen(&out, appendToVector, &err);
        ColorMapObject* map = GifMakeMapObject(256, colors);
        EGifPutScreenDesc(gif, rasterW, rasterH, 8, 0, map);
        EGifPutImageDesc(gif, 0, 0, rasterW, rasterH, false, nullptr);
        for (int y = 0; y < rasterH; ++y) {
            std::memcpy(line.data(), indices.data() + static_cast<std::size_t>(y) * rasterW, rasterW);
            EGifPutLine(gif, line.data(), rasterW);
        }
        EGifCloseFile(gif, &err);
        GifFreeMapObject(map);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(rasterName(static_cast<int>(state.range(0))));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * indices.size()));
    state.counters["out_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_GiflibPutLine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

ColorHistogram histogramOf(int kind)
{
    const int w = 1920, h = 1080;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    if (kind == 0)
        VelkoBench::screenFrame(rgba.data(), w, h, 0, 700, 400);
    else
        VelkoBench::photoFrame(rgba.data(), w, h, 3);
    ColorHistogram histogram;
    for (std::size_t p = 0; p < rgba.size(); p += 4)
        histogram.add(rgba[p], rgba[p + 1], rgba[p + 2], 1);
    return histogram;
}

void BM_QuantizerPalette(benchmark::State& state)
{
    const int kind = static_cast<int>(state.range(0));
    const ColorHistogram histogram = histogramOf(kind);
    int bins = 0;
    histogram.forEachNonEmpty([&](int) { ++bins; });
    for (auto _ : state) {
        auto palette = Quantizer::palette(histogram, 255);
        benchmark::DoNotOptimize(palette.data());
    }
    state.SetLabel(kind == 0 ? "screenshot 1920x1080" : "photo 1920x1080");
    state.counters["bins"] = bins;
}
BENCHMARK(BM_QuantizerPalette)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Runs `f` with the calling thread (and so every thread the encoder starts) limited to the first
// `cores` CPUs it may use: the encoder sizes its batches from the affinity mask.
template <class F> void withCores(int cores, F&& f)
{
    cpu_set_t original;
    sched_getaffinity(0, sizeof original, &original);
    cpu_set_t limited;
    CPU_ZERO(&limited);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < cores; ++c) {
        if (CPU_ISSET(c, &original)) {
            CPU_SET(c, &limited);
            ++taken;
        }
    }
    sched_setaffinity(0, sizeof limited, &limited);
    f();
    sched_setaffinity(0, sizeof original, &original);
}

void BM_GIFEncode(benchmark::State& state)
{
    const auto kind = state.range(0) == 0 ? VelkoBench::SyntheticFrames::Kind::screen
                                          : VelkoBench::SyntheticFrames::Kind::motion;
    int cores = static_cast<int>(state.range(1));
    if (cores == 0)
        cores = GIFEncoder::activeProcessors();
    const int frames = 150;
    // Frames are drawn ahead into memory so that drawing does not count against the encoder.
    const VelkoBench::SyntheticFrames source(kind, 720, 405, frames);
    std::vector<std::vector<std::uint8_t>> bitmaps(frames);
    std::vector<std::uint8_t> scratch;
    for (int i = 0; i < frames; ++i) {
        auto span = source.rgba(i, scratch);
        bitmaps[i].assign(span.begin(), span.end());
    }
    const MemoryFrames memory(720, 405, std::move(bitmaps), std::vector<double>(frames, 1.0 / 15.0));
    // As an export would: a recording gets one global palette, a converted movie local ones.
    const GIFOptions options{0.9, 0, state.range(0) == 0};
    std::size_t bytes = 0;
    for (auto _ : state) {
        withCores(cores, [&] { bytes = GIFEncoder::encode(memory, options).size(); });
    }
    state.SetLabel(std::string(state.range(0) == 0 ? "screen" : "motion") + ", " + std::to_string(cores) +
                   " cores");
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["out_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GIFEncode)
    ->ArgsProduct({{0, 1}, {1, 2, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
