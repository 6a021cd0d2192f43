// One GIFEncoder.encode run in its own process, for peak memory: frames are drawn on demand, so
// the resident high-water mark is the encoder's own (plus this program's few megabytes).
//   velko_gif_peak_memory screen|motion FRAMES
// Prints frames per second, output bytes and the peak resident set before and after encoding.
// Limit the processors with taskset: the encoder sizes its batches from the affinity mask.
#include "GIF/GIFEncoder.h"
#include "GIFSynthetic.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long peakKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s screen|motion FRAMES\n", argv[0]);
        return 2;
    }
    const bool screen = std::strcmp(argv[1], "screen") == 0;
    const int frames = std::atoi(argv[2]);
    const VelkoBench::SyntheticFrames source(screen ? VelkoBench::SyntheticFrames::Kind::screen
                                                    : VelkoBench::SyntheticFrames::Kind::motion,
                                             720, 405, frames);
    // As an export would: a recording gets one global palette, a converted movie local ones.
    const VelkoCore::GIFOptions options{0.9, 0, screen};
    const long before = peakKilobytes();
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::uint8_t> gif = VelkoCore::GIFEncoder::encode(source, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s frames=%d processors=%d fps=%.1f bytes=%zu peak_rss_before_kb=%ld peak_rss_kb=%ld\n",
                argv[1], frames, VelkoCore::GIFEncoder::activeProcessors(), frames / seconds, gif.size(),
                before, peakKilobytes());
    return 0;
}
