// The GIF89a container: one function per block of the format.
#include "GIFEncoder.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace VelkoCore::GIFEncoder {

namespace {

using Bytes = std::vector<std::uint8_t>;

void u16(Bytes& out, long long value)
{
    // Fields are 16 bits wide; larger values keep their low 16 bits.
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// Smallest b ≥ 1 with 2^b > n: the table is always strictly larger than the palette, so the
// transparent index n exists in it.
int tableBits(std::size_t n)
{
    int bits = 1;
    while ((std::size_t{1} << bits) <= n)
        ++bits;
    return bits;
}

void writeColorTable(Bytes& out, const std::vector<PaletteColor>& palette)
{
    const std::size_t entries = std::size_t{1} << tableBits(palette.size());
    for (const PaletteColor& c : palette) {
        out.push_back(c.r);
        out.push_back(c.g);
        out.push_back(c.b);
    }
    out.insert(out.end(), (entries - palette.size()) * 3, 0);
}

void writeHeader(Bytes& out, int width, int height, const std::optional<std::vector<PaletteColor>>& global)
{
    static const char signature[] = "GIF89a";
    out.insert(out.end(), signature, signature + 6);
    u16(out, width);
    u16(out, height);
    // Global table flag, colour resolution 7 (8 bits per primary), not sorted, table size.
    out.push_back(global ? static_cast<std::uint8_t>(0xF0 | (tableBits(global->size()) - 1)) : 0x70);
    out.push_back(0); // background colour index
    out.push_back(0); // no pixel aspect ratio
    if (global)
        writeColorTable(out, *global);
}

void writeLoopExtension(Bytes& out, int loopCount)
{
    static const std::uint8_t head[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                                        0x03, 0x01};
    out.insert(out.end(), head, head + sizeof head);
    u16(out, loopCount);
    out.push_back(0);
}

void writeGraphicControl(Bytes& out, const EncodedFrame& frame, int delay)
{
    out.push_back(0x21);
    out.push_back(0xF9);
    out.push_back(0x04);
    // Disposal 1 (do not dispose): each rectangle is drawn over the picture so far.
    out.push_back(static_cast<std::uint8_t>(0x04 | (frame.transparentIndex ? 1 : 0)));
    u16(out, delay);
    out.push_back(static_cast<std::uint8_t>(frame.transparentIndex.value_or(0)));
    out.push_back(0);
}

void writeImageDescriptor(Bytes& out, const EncodedFrame& frame)
{
    out.push_back(0x2C);
    u16(out, frame.x);
    u16(out, frame.y);
    u16(out, frame.w);
    u16(out, frame.h);
    if (frame.localPalette) {
        // Local table present, not interlaced, not sorted.
        out.push_back(static_cast<std::uint8_t>(0x80 | (tableBits(frame.localPalette->size()) - 1)));
        writeColorTable(out, *frame.localPalette);
    } else {
        out.push_back(0x00);
    }
}

void writeImageData(Bytes& out, const EncodedFrame& frame)
{
    out.push_back(static_cast<std::uint8_t>(frame.minCodeSize));
    const std::uint8_t* p = frame.data.data();
    std::size_t left = frame.data.size();
    while (left > 0) {
        const std::size_t n = left < 255 ? left : 255;
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), p, p + n);
        p += n;
        left -= n;
    }
    out.push_back(0x00);
}

// The exact file size, so the output is allocated once.
std::size_t fileSize(const std::vector<EncodedFrame>& frames,
                     const std::optional<std::vector<PaletteColor>>& globalPalette)
{
    auto table = [](const std::vector<PaletteColor>& p) { return std::size_t{3} << tableBits(p.size()); };
    std::size_t size = 6 + 7 + (globalPalette ? table(*globalPalette) : 0) + 19 + 1;
    for (const EncodedFrame& f : frames) {
        size += 8 + 10 + (f.localPalette ? table(*f.localPalette) : 0);
        size += 1 + f.data.size() + (f.data.size() + 254) / 255 + 1;
    }
    return size;
}

template <class Frames>
Bytes writeFile(int width, int height, Frames& frames, const std::vector<double>& durations,
                const std::optional<std::vector<PaletteColor>>& globalPalette, int loopCount, bool release)
{
    Bytes out;
    out.reserve(fileSize(frames, globalPalette));

    writeHeader(out, width, height, globalPalette);
    writeLoopExtension(out, loopCount);

    // Delays come from rounded cumulative time, not rounded durations: at 30 fps a frame lasts
    // 3.33 cs, and rounding each frame alone would play 11 % fast. Viewers slow down delays
    // below 2 cs, so 2 is the floor and the following frames catch up.
    double seconds = 0.0;
    long long written = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        seconds += durations[i];
        const auto target = static_cast<long long>(std::round(seconds * 100.0));
        const long long delay = std::max(2LL, target - written);
        written += delay;

        writeGraphicControl(out, frames[i], static_cast<int>(delay & 0xFFFF));
        writeImageDescriptor(out, frames[i]);
        writeImageData(out, frames[i]);
        if (release) {
            if constexpr (!std::is_const_v<Frames>)
                std::vector<std::uint8_t>().swap(frames[i].data);
        }
    }
    out.push_back(0x3B);
    return out;
}

} // namespace

std::vector<std::uint8_t> write(int width, int height, const std::vector<EncodedFrame>& frames,
                                const std::vector<double>& durations,
                                const std::optional<std::vector<PaletteColor>>& globalPalette, int loopCount)
{
    return writeFile(width, height, frames, durations, globalPalette, loopCount, false);
}

std::vector<std::uint8_t> write(int width, int height, std::vector<EncodedFrame>&& frames,
                                const std::vector<double>& durations,
                                const std::optional<std::vector<PaletteColor>>& globalPalette, int loopCount)
{
    std::vector<EncodedFrame> owned = std::move(frames);
    return writeFile(width, height, owned, durations, globalPalette, loopCount, true);
}

} // namespace VelkoCore::GIFEncoder
