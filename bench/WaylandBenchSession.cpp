// The Wayland half of record-bench.sh: a private headless GNOME session with a 1280×720 monitor
// whose window shows a detailed picture in which a 640×360 region changes RATE times a second.
//
//   velko_wayland_bench_session SECONDS RATE ENVFILE
//
// Writes the session's variables to ENVFILE as shell exports, seeds the portal's restore token
// (so the recorder opens no dialog), prints "ready", draws for SECONDS + 2 s and then prints
// what the compositor presented and the compositor's own CPU use over that time.
#include "HeadlessWayland.h"
#include "capture/Portal/RestoreToken.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

double processCPUSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i)
        if (i == 14 || i == 15) // utime, stime
            ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: velko_wayland_bench_session SECONDS RATE ENVFILE\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]) + 2, rate = std::atof(argv[2]);
    const int width = 1280, height = 720;
    VelkoTest::HeadlessWayland session(width, height);
    if (!session.available()) {
        std::printf("unavailable %s\n", session.whyNot().c_str());
        return 0;
    }
    VelkoCapture::RestoreToken::store(VelkoCapture::SourceKind::monitor, session.seedMonitorToken());
    VelkoTest::WaylandWindow window;
    if (!window.shown()) {
        std::printf("unavailable the window did not appear\n");
        return 0;
    }
    // Detail everywhere, so key frames cost what they cost on a desktop.
    std::vector<std::uint32_t> background(std::size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            background[std::size_t(y) * width + x] =
                0xFF000000u | (((x * 7 + y * 13) % 251) * 0x010101u ^ ((x / 9) % 2 ? 0x203040u : 0));
    const int rx = 200, ry = 200, rw = 640, rh = 360;
    int changes = 0;
    auto paint = [&](std::uint32_t* pixels, int w, int h) {
        if (w != width || h != height)
            return;
        std::copy(background.begin(), background.end(), pixels);
        for (int y = 0; y < rh; ++y)
            for (int x = 0; x < rw; ++x)
                pixels[std::size_t(ry + y) * width + rx + x] =
                    0xFF000000u | ((((x + changes * 5) ^ (y + changes * 3)) & 0xFF) * 0x010203u + changes);
    };
    window.draw(paint, 0, 0, width, height);
    {
        std::ofstream env(argv[3]);
        for (const std::string& variable : session.environment()) {
            const std::size_t eq = variable.find('=');
            env << "export " << variable.substr(0, eq) << "='" << variable.substr(eq + 1) << "'\n";
        }
        env << "unset DISPLAY\n";
    }
    std::printf("ready\n");
    std::fflush(stdout);

    const std::uint64_t presented0 = window.presented();
    const double cpu0 = processCPUSeconds(session.compositor());
    const auto start = std::chrono::steady_clock::now();
    for (;; ++changes) {
        const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(changes / rate));
        if (due > start + std::chrono::duration<double>(seconds))
            break;
        std::this_thread::sleep_until(due);
        window.draw(paint, rx, ry, rw, rh);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = processCPUSeconds(session.compositor()) - cpu0;
    std::printf("drawn=%d presented=%llu compositor_fps=%.1f compositor_cpu_pct_of_one_core=%.1f\n", changes,
                (unsigned long long)(window.presented() - presented0),
                double(window.presented() - presented0) / wall, 100 * cpu / wall);
    return 0;
}
