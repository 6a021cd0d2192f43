#pragma once

// Test-side reading of GIF files through giflib, an independent decoder, and compositing of the
// frames the way a viewer shows them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace VelkoTest {

struct DecodedFrame {
    int x = 0, y = 0, w = 0, h = 0;
    int delay = 0; // hundredths of a second
    int disposal = 0;
    std::optional<int> transparent;
    bool localTable = false;
    int tableSize = 0;                 // entries in the colour table the frame uses
    std::vector<std::uint8_t> indices; // w × h
    std::vector<std::uint8_t> picture; // the whole screen after this frame, RGB
};

struct DecodedGif {
    int width = 0, height = 0;
    bool globalTable = false;
    int globalTableSize = 0;
    std::optional<int> loopCount;
    std::vector<DecodedFrame> frames;
};

// Decodes with giflib and composites every frame over the previous picture (disposal 1 and
// transparency honoured), starting from black. Fails the calling test on a decoding error.
DecodedGif decodeGif(std::span<const std::uint8_t> bytes);

// Wraps a bare LZW stream into a one-frame GIF of w × h with a grey global table of
// 2^minCodeSize entries and decodes its indices with giflib (empty on failure).
std::vector<std::uint8_t> decodeLZWWithGiflib(std::span<const std::uint8_t> stream, int minCodeSize, int w,
                                              int h, bool* ok);

// The mean red, green and blue of the first frame of the GIF at `path`, each -1 when it does not
// decode: enough to tell a picture from black.
std::array<int, 3> firstFrameMean(const std::filesystem::path& path);

} // namespace VelkoTest
