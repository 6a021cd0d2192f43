// Rendering throughput and GIF export memory on a real 1920 × 1080 screen recording.
//
//   velko_render_bench [--benchmark_filter=...]
//
// The recording is made once with samples/make-sample.sh (a busy terminal under Xvfb) and kept
// in $TMPDIR/velko-render-bench; VELKO_BENCH_MOVIE names another one instead. The 60 s movie is
// the 10 s one played six times (stream copy), so both have the same kind of content.
//
// Render: distinct instants per second through Exporter::render at the default export settings
// (15 fps, size factor 1: 1920 × 1080), without and with cursor overlays, beside FFmpeg's own
// decode + Lanczos scale floor on the same movie in the same run.
// GIFPeakMemory: the largest resident set of a child process that runs one GIF export.

#include "Export/Exporter.h"
#include "Model/InputTracks.h"
#include "Model/Uuid.h"
#include "Storage/ProjectBundle.h"
#include "Timeline/Timeline.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace fs = std::filesystem;
using namespace VelkoCore;

namespace {

std::string quoted(const fs::path& p)
{
    std::string out = "'";
    for (char c : p.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

fs::path workDir()
{
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / "velko-render-bench";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

fs::path movie10()
{
    static const fs::path movie = [] {
        if (const char* given = std::getenv("VELKO_BENCH_MOVIE"))
            return fs::path(given);
        fs::path m = workDir() / "screen-1080p-10s.mp4";
        if (!fs::exists(m)) {
            const std::string command = "bash " +
                                        quoted(fs::path(VELKO_SOURCE_DIR) / "samples" / "make-sample.sh") +
                                        " --scene shell --size 1920x1080 --seconds 10 " + quoted(m);
            if (std::system(command.c_str()) != 0)
                std::fprintf(stderr, "cannot record %s\n", m.c_str());
        }
        return m;
    }();
    return movie;
}

fs::path movie60()
{
    static const fs::path movie = [] {
        fs::path m = workDir() / "screen-1080p-60s.mp4";
        if (!fs::exists(m)) {
            const std::string command = "ffmpeg -nostdin -loglevel error -y -stream_loop 5 -i " +
                                        quoted(movie10()) + " -c copy " + quoted(m);
            if (std::system(command.c_str()) != 0)
                std::fprintf(stderr, "cannot make %s\n", m.c_str());
        }
        return m;
    }();
    return movie;
}

// Cursor moving every 16 ms, a click every half second and a key every 0.7 s.
InputTracks syntheticTracks(double duration, int width, int height)
{
    InputTracks tracks;
    for (double t = 0; t < duration; t += 0.016) {
        const double x = width * (0.5 + 0.4 * std::sin(t * 0.9));
        const double y = height * (0.5 + 0.4 * std::cos(t * 1.3));
        tracks.cursor.push_back(CursorSample{t, x, y, std::fmod(t, 0.5) < 0.1 ? 1 : 0, std::nullopt});
    }
    for (double t = 0.2; t < duration; t += 0.5)
        tracks.clicks.push_back(ClickEvent{t, width * 0.5, height * 0.5, 0});
    for (double t = 0.1; t < duration; t += 0.7)
        tracks.keys.push_back(KeyEvent{t, "⌘空格"});
    return tracks;
}

struct Recording {
    fs::path dir;
    ProjectBundle bundle{""};
    Project project;
};

// A bundle like the recorder's: a display capture at scale 1 with the default export settings.
Recording makeRecording(const fs::path& movie, bool overlays)
{
    Recording r;
    const VideoSource video = VideoSource::load(movie);
    r.project.id = Uuid::random();
    r.project.createdAt = std::chrono::system_clock::now();
    r.project.duration = video.duration;
    r.project.pixelWidth = video.pixelWidth;
    r.project.pixelHeight = video.pixelHeight;
    r.project.source.kind = CaptureSource::Kind::display;
    r.project.source.rect = {0, 0, static_cast<double>(video.pixelWidth),
                             static_cast<double>(video.pixelHeight)};
    r.project.source.scale = 1;
    r.project.hasCursorTrack = overlays;
    r.project.hasKeyTrack = overlays;
    r.dir = workDir() / (r.project.id.upperString() + ".velko");
    r.bundle = ProjectBundle(r.dir);
    r.bundle.createDirectories();
    fs::create_symlink(fs::absolute(movie), r.dir / ("capture" + movie.extension().string()));
    r.bundle.save(r.project);
    if (overlays)
        r.bundle.save(syntheticTracks(video.duration, video.pixelWidth, video.pixelHeight));
    return r;
}

void BM_Render(benchmark::State& state)
{
    const bool overlays = state.range(0) != 0;
    const Recording recording = makeRecording(movie10(), overlays);
    const Exporter::Inputs inputs = Exporter::Inputs::load(recording.bundle);
    const ExportSettings& settings = recording.project.exportSettings;
    std::set<double> instants;
    for (const OutputFrame& frame : Exporter::outputFrames(inputs, recording.project, settings))
        instants.insert(frame.sourceTime);
    for (auto _ : state) {
        const auto store = Exporter::render(inputs, recording.project, settings);
        benchmark::DoNotOptimize(store->count());
    }
    const Size size = recording.project.outputSize(settings);
    state.counters["instants/s"] = benchmark::Counter(static_cast<double>(instants.size()),
                                                      benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height) +
                   (overlays ? " cursor, clicks, keys" : " no overlays"));
    fs::remove_all(recording.dir);
}
BENCHMARK(BM_Render)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// FFmpeg decoding and scaling the same movie to the same rate and size, encoding nothing.
void BM_FFmpegFloor(benchmark::State& state)
{
    const VideoSource video = VideoSource::load(movie10());
    const std::string command = "ffmpeg -nostdin -loglevel error -i " + quoted(movie10()) +
                                " -vf fps=15,scale=" + std::to_string(video.pixelWidth) + ":" +
                                std::to_string(video.pixelHeight) + ":flags=lanczos -f null -";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("ffmpeg failed");
    const double frames = std::ceil(video.duration * 15 - 1e-9);
    state.counters["instants/s"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FFmpegFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One GIF export in a child process; the parent reads the child's peak resident set.
void BM_GIFPeakMemory(benchmark::State& state)
{
    const fs::path movie = state.range(0) == 60 ? movie60() : movie10();
    const Recording recording = makeRecording(movie, true);
    long peakKB = 0;
    double gifBytes = 0;
    for (auto _ : state) {
        int report[2];
        if (pipe(report) != 0)
            state.SkipWithError("pipe failed");
        const pid_t child = fork();
        if (child == 0) {
            try {
                const Exporter::Inputs inputs = Exporter::Inputs::load(recording.bundle);
                const GIFResult result = Exporter::gif(inputs, recording.project);
                const double size = static_cast<double>(result.data.size());
                if (write(report[1], &size, sizeof size) != sizeof size)
                    _exit(3);
                _exit(result.data.empty() ? 2 : 0);
            } catch (...) {
                _exit(1);
            }
        }
        close(report[1]);
        if (read(report[0], &gifBytes, sizeof gifBytes) != sizeof gifBytes)
            gifBytes = 0;
        close(report[0]);
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.SkipWithError("export failed");
        peakKB = usage.ru_maxrss;
    }
    state.counters["peak_MB"] = static_cast<double>(peakKB) / 1024.0;
    // The finished file is held in memory (the size search compares it with the target), so it
    // is the one part of the peak that grows with the recording.
    state.counters["gif_MB"] = gifBytes / 1e6;
    state.SetLabel(std::to_string(state.range(0)) + " s of 1920x1080, GIF at 15 fps, full size");
    fs::remove_all(recording.dir);
}
BENCHMARK(BM_GIFPeakMemory)->Arg(10)->Arg(60)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
