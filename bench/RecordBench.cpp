// Recording benchmark, run under Xvfb (or, for the portal path, in a headless GNOME session)
// by record-bench.sh.
//
//   velko_record_bench draw SECONDS RATE   changes a 640×360 region RATE times a second
//   velko_record_bench record SECONDS CODEC   records the whole screen at 30 fps (CODEC: auto,
//                                            hevc or h264) and prints one line of figures
#include "capture/Recording/ScreenRecorder.h"

#include <xcb/xcb.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace VelkoCapture;

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

long peakKilobytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A screen with detail everywhere (so key frames cost what they cost on a desktop), then a
// region that changes RATE times a second with a moving pattern.
int draw(double seconds, double rate)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int width = screen->width_in_pixels, height = screen->height_in_pixels;
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    const int band = 40;
    std::vector<std::uint32_t> row(std::size_t(width) * band);
    for (int y0 = 0; y0 < height; y0 += band) {
        for (int y = 0; y < band; ++y)
            for (int x = 0; x < width; ++x)
                row[std::size_t(y) * width + x] =
                    ((x * 7 + (y0 + y) * 13) % 251) * 0x010101u ^ ((x / 9) % 2 ? 0x203040u : 0);
        xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, width, band, 0, std::int16_t(y0), 0, 24,
                      std::uint32_t(row.size() * 4), reinterpret_cast<const std::uint8_t*>(row.data()));
    }
    xcb_flush(c);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::printf("ready\n");
    std::fflush(stdout);
    if (rate <= 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return 0;
    }
    const int rw = 640, rh = 360, chunk = 40;
    std::vector<std::uint32_t> region(std::size_t(rw) * chunk);
    const auto start = std::chrono::steady_clock::now();
    int changes = 0;
    for (;; ++changes) {
        const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(changes / rate));
        if (due > start + std::chrono::duration<double>(seconds))
            break;
        std::this_thread::sleep_until(due);
        for (int y0 = 0; y0 < rh; y0 += chunk) {
            for (int y = 0; y < chunk; ++y)
                for (int x = 0; x < rw; ++x)
                    region[std::size_t(y) * rw + x] =
                        (((x + changes * 5) ^ (y0 + y + changes * 3)) & 0xFF) * 0x010203u +
                        std::uint32_t(changes);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, rw, chunk, 200,
                          std::int16_t(200 + y0), 0, 24, std::uint32_t(region.size() * 4),
                          reinterpret_cast<const std::uint8_t*>(region.data()));
        }
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    std::fprintf(stderr, "changes drawn: %d\n", changes);
    xcb_disconnect(c);
    return 0;
}

int record(double seconds, const std::string& codecName)
{
    std::optional<std::vector<MovieCodec>> codecs; // auto: the recorder's own choice
    if (codecName == "hevc")
        codecs = {MovieCodec::hevc};
    else if (codecName == "h264")
        codecs = {MovieCodec::h264};
    auto backend = openCaptureBackend();
    if (!backend) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    // On Wayland the monitor comes from the portal (a restore token spares the dialog).
    backend->selectSource(SourceKind::monitor, false, {});
    const std::filesystem::path movie =
        std::filesystem::temp_directory_path() / ("velko-record-bench-" + std::to_string(getpid()) + ".mov");
    auto clock = std::make_shared<RecordingClock>();
    auto owned =
        codecs ? std::make_unique<ScreenRecorder>(clock, *codecs) : std::make_unique<ScreenRecorder>(clock);
    ScreenRecorder& recorder = *owned;
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    recorder.start(RecordingTarget::display(mainDisplayID(backend->displays())), {}, movie);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double duration = recorder.stop();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    const ScreenRecorder::Statistics s = recorder.statistics();
    const auto bytes = std::filesystem::file_size(movie);
    std::filesystem::remove(movie);
    std::printf(
        "codec=%s size=%dx%d duration=%.2f stream_delivered=%lld captures=%lld idle=%lld offered=%lld "
        "written=%lld dropped=%lld written_pct=%.1f cpu_pct_of_one_core=%.1f peak_rss_mb=%.1f "
        "movie_kb=%llu\n",
        recorder.codec() == MovieCodec::hevc ? "hevc" : "h264", recorder.info()->pixelWidth,
        recorder.info()->pixelHeight, duration, (long long)s.delivered, (long long)s.captures,
        (long long)s.idle, (long long)s.offered, (long long)s.written, (long long)s.droppedBusy,
        s.offered ? 100.0 * double(s.written) / double(s.offered) : 100.0, 100 * cpu / wall,
        double(peakKilobytes()) / 1024, (unsigned long long)(bytes / 1024));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "draw") == 0)
        return draw(std::atof(argv[2]), std::atof(argv[3]));
    if (argc >= 4 && std::strcmp(argv[1], "record") == 0)
        return record(std::atof(argv[2]), argv[3]);
    std::fprintf(stderr, "usage: velko_record_bench draw SECONDS RATE | record SECONDS auto|hevc|h264\n");
    return 2;
}
