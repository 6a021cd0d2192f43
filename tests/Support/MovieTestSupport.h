#pragma once

// Small fixtures shared by the movie-writer tests: frames made in code, a private directory, and
// running FFmpeg's own tools on what we wrote.

#include "Export/ExportError.h"
#include "Model/FrameProvider.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace VelkoTest {

namespace fs = std::filesystem;

// Frames in memory; frame `failAt` (if any) fails as a cut-short frame store would.
class TestFrames : public VelkoCore::FrameProvider {
public:
    TestFrames(int width, int height, std::vector<std::vector<std::uint8_t>> frames,
               std::vector<double> durations)
        : width_(width), height_(height), frames_(std::move(frames)), durations_(std::move(durations))
    {
    }

    int width() const override { return width_; }
    int height() const override { return height_; }
    int count() const override { return static_cast<int>(frames_.size()); }
    double duration(int index) const override { return durations_[static_cast<std::size_t>(index)]; }
    std::span<const std::uint8_t> rgba(int index, std::vector<std::uint8_t>& scratch) const override
    {
        if (index == failAt)
            throw VelkoCore::ExportError::badFrame(index);
        if (onRead)
            onRead(index);
        scratch = frames_[static_cast<std::size_t>(index)];
        return scratch;
    }

    int failAt = -1;
    std::function<void(int)> onRead;

private:
    int width_;
    int height_;
    std::vector<std::vector<std::uint8_t>> frames_;
    std::vector<double> durations_;
};

inline std::vector<std::uint8_t> solid(int width, int height, std::array<std::uint8_t, 4> rgba)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 4)
        for (int c = 0; c < 4; ++c)
            bytes[i + static_cast<std::size_t>(c)] = rgba[static_cast<std::size_t>(c)];
    return bytes;
}

// A fresh scratch folder per test (removed with its contents afterwards), and what it holds.
class TempDirTest : public ::testing::Test {
protected:
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir scratch_;
    fs::path dir_ = scratch_.path();
};

// Runs a shell command (paths in tests are plain) and returns its standard output; fails the
// test when it exits with an error.
inline std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("popen failed");
    std::array<char, 65536> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.append(buffer.data(), n);
    int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    return output;
}

inline std::vector<std::uint8_t> readBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace VelkoTest
