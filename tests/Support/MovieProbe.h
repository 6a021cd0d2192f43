#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

// Reads movies with the ffprobe and ffmpeg programs, independent of our own code.
namespace VelkoTest {

// What a shell command line prints on standard output, whatever its status (callers check what
// they read). MovieTestSupport.h's run() is the variant that also fails the test on a bad status.
inline std::string commandOutput(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

struct MovieFacts {
    std::string codec;
    int width = 0;
    int height = 0;
    int frames = 0;
    double duration = 0;
};

inline MovieFacts probe(const std::filesystem::path& movie)
{
    MovieFacts facts;
    const std::string out =
        commandOutput("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                      "stream=codec_name,width,height,nb_read_packets:format=duration -of default=nw=1 '" +
                      movie.string() + "'");
    std::size_t pos = 0;
    while (pos < out.size()) {
        const std::size_t end = out.find('\n', pos);
        const std::string line = out.substr(pos, end - pos);
        pos = end == std::string::npos ? out.size() : end + 1;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "codec_name")
            facts.codec = value;
        else if (key == "width")
            facts.width = std::stoi(value);
        else if (key == "height")
            facts.height = std::stoi(value);
        else if (key == "nb_read_packets")
            facts.frames = std::stoi(value);
        else if (key == "duration" && value != "N/A")
            facts.duration = std::stod(value);
    }
    return facts;
}

// The first decoded frame as R G B bytes.
inline std::vector<std::uint8_t> firstFrameRGB(const std::filesystem::path& movie)
{
    const std::string out = commandOutput("ffmpeg -v error -i '" + movie.string() +
                                          "' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
    return {out.begin(), out.end()};
}

} // namespace VelkoTest
