// The GIF89a container: one function per block of the format.
#include "GIFWriter.h"
#include "ZeroedBuffer.h"

#include <algorithm>
#include <cmath>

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
    for (const char c : {'G', 'I', 'F', '8', '9', 'a'})
        out.push_back(static_cast<std::uint8_t>(c));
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
    static const std::uint8_t head[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S',  'C',
                                        'A',  'P',  'E',  '2', '.', '0', 0x03, 0x01};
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

} // namespace

// Output is gathered in 1 MiB mapped chunks and copied into one vector of the exact size at the end,
// each chunk unmapped as soon as it is copied: memory holds the file about once, never twice, and no
// vector regrowth copies it along the way.
class MemoryFile::Chunks {
public:
    static constexpr std::size_t chunkSize = 1 << 20;

    void append(const std::uint8_t* data, std::size_t n)
    {
        while (n > 0) {
            if (chunks_.empty() || used_ == chunkSize) {
                chunks_.emplace_back(chunkSize);
                used_ = 0;
            }
            const std::size_t take = std::min(n, chunkSize - used_);
            std::copy(data, data + take, chunks_.back().data() + used_);
            used_ += take;
            total_ += take;
            data += take;
            n -= take;
        }
    }

    Bytes take()
    {
        Bytes out;
        out.reserve(total_);
        for (std::size_t i = 0; i < chunks_.size(); ++i) {
            const std::size_t n = i + 1 == chunks_.size() ? used_ : chunkSize;
            out.insert(out.end(), chunks_[i].data(), chunks_[i].data() + n);
            chunks_[i] = ZeroedBuffer<std::uint8_t>(); // unmapped now
        }
        chunks_.clear();
        used_ = 0;
        total_ = 0;
        return out;
    }

private:
    std::vector<ZeroedBuffer<std::uint8_t>> chunks_;
    std::size_t used_ = 0;
    std::size_t total_ = 0;
};

MemoryFile::MemoryFile() : chunks_(std::make_unique<Chunks>()) {}

MemoryFile::~MemoryFile() = default;

Sink MemoryFile::sink()
{
    return [chunks = chunks_.get()](std::span<const std::uint8_t> bytes) {
        chunks->append(bytes.data(), bytes.size());
    };
}

Bytes MemoryFile::take()
{
    return chunks_->take();
}

FileWriter::FileWriter(int width, int height, const std::optional<std::vector<PaletteColor>>& globalPalette,
                       int loopCount, Sink sink)
    : sink_(std::move(sink))
{
    writeHeader(staging_, width, height, globalPalette);
    writeLoopExtension(staging_, loopCount);
    sink_(staging_);
}

void FileWriter::add(const EncodedFrame& frame, double duration)
{
    // Delays come from rounded cumulative time, not rounded durations: at 30 fps a frame lasts
    // 3.33 cs, and rounding each frame alone would play 11 % fast. Viewers slow down delays
    // below 2 cs, so 2 is the floor and the following frames catch up.
    seconds_ += duration;
    const auto target = static_cast<long long>(std::round(seconds_ * 100.0));
    const long long delay = std::max(2LL, target - written_);
    written_ += delay;

    staging_.clear();
    writeGraphicControl(staging_, frame, static_cast<int>(delay & 0xFFFF));
    writeImageDescriptor(staging_, frame);
    writeImageData(staging_, frame);
    sink_(staging_);
}

void FileWriter::finish()
{
    const std::uint8_t trailer = 0x3B;
    sink_({&trailer, 1});
}

std::vector<std::uint8_t> write(int width, int height, const std::vector<EncodedFrame>& frames,
                                const std::vector<double>& durations,
                                const std::optional<std::vector<PaletteColor>>& globalPalette, int loopCount)
{
    MemoryFile memory;
    FileWriter file(width, height, globalPalette, loopCount, memory.sink());
    for (std::size_t i = 0; i < frames.size(); ++i)
        file.add(frames[i], durations[i]);
    file.finish();
    return memory.take();
}

} // namespace VelkoCore::GIFEncoder
