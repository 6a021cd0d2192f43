#pragma once

// Small movies, bundles and directories made in code for the export and end-to-end tests.

#include "Model/Project.h"
#include "Model/Uuid.h"
#include "Storage/ProjectBundle.h"
#include "TempDir.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace VelkoTest {

namespace fs = std::filesystem;

inline std::string quoted(const fs::path& path)
{
    std::string out = "'";
    for (char c : path.string())
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command line, returns its exit status.
inline int shellStatus(const std::string& command)
{
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A movie from one of FFmpeg's test sources, e.g. source "testsrc2=size=160x120:rate=10", seconds 1.
inline fs::path makeMovie(const fs::path& path, const std::string& source, double seconds,
                          const std::string& extra = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p")
{
    const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i " + source + " -t " +
                                std::to_string(seconds) + " " + extra + " " + quoted(path);
    EXPECT_EQ(shellStatus(command), 0) << command;
    return path;
}

inline std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A project for a movie of the given size, the way the importer makes one.
inline VelkoCore::Project movieProject(int width, int height, double duration)
{
    VelkoCore::Project project;
    project.id = VelkoCore::Uuid::random();
    project.title = "clip";
    project.createdAt = std::chrono::system_clock::now();
    project.duration = duration;
    project.pixelWidth = width;
    project.pixelHeight = height;
    project.source.kind = VelkoCore::CaptureSource::Kind::video;
    project.source.rect = {0, 0, static_cast<double>(width), static_cast<double>(height)};
    project.source.scale = 1;
    project.edits.idleTrim = false;
    return project;
}

// A bundle directory at dir/<UPPER-UUID>.velko holding the movie as capture.<ext> and the project.
inline VelkoCore::ProjectBundle makeBundle(const fs::path& dir, const fs::path& movie,
                                           const VelkoCore::Project& project)
{
    VelkoCore::ProjectBundle bundle(dir / (project.id.upperString() + ".velko"));
    bundle.createDirectories();
    fs::copy_file(movie, bundle.url() / ("capture" + movie.extension().string()));
    bundle.save(project);
    return bundle;
}

// A GIF decoded by giflib.
struct DecodedGIF {
    int width = 0;
    int height = 0;
    int frames = 0;
    bool globalPalette = false;
    std::vector<int> delays; // centiseconds
    int loopCount = -1;      // -1 without a looping extension
};

inline DecodedGIF decodeGIF(const fs::path& path)
{
    DecodedGIF out;
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    if (!gif) {
        ADD_FAILURE() << "giflib cannot open " << path << ": " << GifErrorString(error);
        return out;
    }
    if (DGifSlurp(gif) != GIF_OK)
        ADD_FAILURE() << "giflib cannot read " << path << ": " << GifErrorString(gif->Error);
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    out.frames = gif->ImageCount;
    out.globalPalette = gif->SColorMap != nullptr;
    for (int i = 0; i < gif->ImageCount; ++i) {
        GraphicsControlBlock gcb;
        if (DGifSavedExtensionToGCB(gif, i, &gcb) == GIF_OK)
            out.delays.push_back(gcb.DelayTime);
    }
    // giflib keeps the extensions before the first image with that image.
    std::vector<ExtensionBlock> blocks;
    if (gif->ImageCount > 0)
        blocks.assign(gif->SavedImages[0].ExtensionBlocks,
                      gif->SavedImages[0].ExtensionBlocks + gif->SavedImages[0].ExtensionBlockCount);
    blocks.insert(blocks.end(), gif->ExtensionBlocks, gif->ExtensionBlocks + gif->ExtensionBlockCount);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const ExtensionBlock& block = blocks[i];
        if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
            std::string(reinterpret_cast<char*>(block.Bytes), 11) == "NETSCAPE2.0" && i + 1 < blocks.size()) {
            const ExtensionBlock& sub = blocks[i + 1];
            if (sub.ByteCount >= 3)
                out.loopCount = sub.Bytes[1] | (sub.Bytes[2] << 8);
        }
    }
    DGifCloseFile(gif, &error);
    return out;
}

// An animated WebP as Debian's webpmux reports it (`webpmux -info`).
struct WebPFacts {
    int width = 0;
    int height = 0;
    int loopCount = -1;
    struct Frame {
        int width = 0, height = 0, x = 0, y = 0;
        int duration = 0;        // milliseconds
        std::string compression; // "lossy" or "lossless"
    };
    std::vector<Frame> frames;
    int totalDuration() const
    {
        int sum = 0;
        for (const Frame& frame : frames)
            sum += frame.duration;
        return sum;
    }
};

inline WebPFacts webpFacts(const fs::path& path)
{
    WebPFacts out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("webpmux -info " + quoted(path)).c_str(), "r"), pclose);
    if (!pipe) {
        ADD_FAILURE() << "cannot run webpmux";
        return out;
    }
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get())) {
        int a = 0, b = 0;
        WebPFacts::Frame f;
        char alpha[8], dispose[16], blend[8], compression[16];
        int index = 0, bytes = 0;
        if (std::sscanf(line, "Canvas size: %d x %d", &a, &b) == 2) {
            out.width = a;
            out.height = b;
        } else if (const char* loop = std::strstr(line, "Loop Count :")) {
            out.loopCount = std::atoi(loop + 12);
        } else if (std::sscanf(line, " %d: %d %d %7s %d %d %d %15s %7s %d %15s", &index, &f.width, &f.height,
                               alpha, &f.x, &f.y, &f.duration, dispose, blend, &bytes, compression) == 11) {
            f.compression = compression;
            out.frames.push_back(f);
        }
    }
    return out;
}

// Frame `number` (from 1) of an animated WebP as stored, decoded by Debian's webpmux and dwebp:
// RGBA, its own width × height (the first frame of a WebP covers the canvas).
inline std::vector<std::uint8_t> webpFrameRGBA(const fs::path& path, int number, const fs::path& scratch)
{
    const fs::path still = scratch / "frame.webp";
    const fs::path pam = scratch / "frame.pam";
    EXPECT_EQ(shellStatus("webpmux -get frame " + std::to_string(number) + " " + quoted(path) + " -o " +
                          quoted(still) + " >/dev/null 2>&1 && dwebp " + quoted(still) + " -pam -o " +
                          quoted(pam) + " >/dev/null 2>&1"),
              0);
    const std::string file = readAll(pam);
    const std::size_t end = file.find("ENDHDR\n");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no PAM from dwebp";
        return {};
    }
    return std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(end + 7), file.end());
}

// Files in dir whose name starts with prefix.
inline std::vector<fs::path> filesStartingWith(const fs::path& dir, const std::string& prefix)
{
    std::vector<fs::path> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            out.push_back(entry.path());
    return out;
}

} // namespace VelkoTest

namespace VelkoTest {

// Standard output of a shell command line.
inline std::string capture(const std::string& command)
{
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0)
        out.append(buffer, n);
    return out;
}

// Points TMPDIR at a directory of the test's own for as long as it lives, so that the raw frame
// files an export leaves (or does not leave) can be counted.
struct ScopedTmpDir {
    TempDir dir;
    std::string previous;
    bool had = false;
    ScopedTmpDir()
    {
        if (const char* old = std::getenv("TMPDIR")) {
            previous = old;
            had = true;
        }
        setenv("TMPDIR", dir.path().c_str(), 1);
    }
    ~ScopedTmpDir()
    {
        if (had)
            setenv("TMPDIR", previous.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    std::vector<fs::path> rawFiles() const { return filesStartingWith(dir.path(), "velko-frames-"); }
    // Files of this directory that this process holds open, named or not (a frame store has none).
    std::size_t openFiles() const
    {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (fs::read_symlink(entry.path(), error).parent_path() == dir.path() && !error)
                ++n;
        }
        return n;
    }
};

} // namespace VelkoTest
