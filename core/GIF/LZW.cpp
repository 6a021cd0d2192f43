#include "LZW.h"

#include "ZeroedBuffer.h"

#include <cassert>
#include <cstring>

namespace VelkoCore::LZW {

namespace {

constexpr std::uint32_t maxCode = 4095;
constexpr int maxWidth = 12;

// Dictionary: a direct-indexed table with one slot per (prefix code, next index) pair, so a lookup
// is a single load with no hashing or probing. A slot holds the stamp of the generation that wrote
// it in its high 16 bits and the code in its low 16 bits, which keeps the code and its validity in
// one cache line. A clear code only advances the generation: that costs one increment instead of
// re-zeroing the table, which happens only when the 16-bit stamp wraps (once per 65535 clears).
// Rows are 2^minCodeSize wide rather than 256, so small palettes get a small, cache-resident table.
class Dictionary {
public:
    explicit Dictionary(int minCodeSize)
        : shift_(minCodeSize), slots_(std::size_t{maxCode + 1} << minCodeSize)
    {
    }

    std::uint32_t* slots() const { return slots_.data(); }
    int shift() const { return shift_; }
    std::uint32_t generation() const { return generation_; }

    void advanceGeneration()
    {
        if (generation_ == 65535) {
            std::memset(slots_.data(), 0, slots_.size() * sizeof(std::uint32_t));
            generation_ = 1;
        } else {
            ++generation_;
        }
    }

private:
    int shift_;
    ZeroedBuffer<std::uint32_t> slots_;
    std::uint32_t generation_ = 1;
};

// LSB-first bit packer. Codes are at most 12 bits, so a 64-bit accumulator that is flushed 32
// bits at a time never overflows; the byte sequence is the same as flushing byte by byte.
class BitWriter {
public:
    explicit BitWriter(std::size_t reserve) : out_(reserve + 8), pos_(0) {}

    void put(std::uint32_t code, int width)
    {
        acc_ |= std::uint64_t{code} << pending_;
        pending_ += width;
        if (pending_ >= 32) {
            if (pos_ + 4 > out_.size())
                out_.resize(out_.size() * 2);
            std::uint8_t* o = out_.data() + pos_;
            o[0] = static_cast<std::uint8_t>(acc_);
            o[1] = static_cast<std::uint8_t>(acc_ >> 8);
            o[2] = static_cast<std::uint8_t>(acc_ >> 16);
            o[3] = static_cast<std::uint8_t>(acc_ >> 24);
            pos_ += 4;
            acc_ >>= 32;
            pending_ -= 32;
        }
    }

    // Writes the pending bits, the last partial byte padded with zero bits.
    std::vector<std::uint8_t> finish()
    {
        out_.resize(pos_ + 8);
        while (pending_ > 0) {
            out_[pos_++] = static_cast<std::uint8_t>(acc_);
            acc_ >>= 8;
            pending_ -= 8;
        }
        out_.resize(pos_);
        return std::move(out_);
    }

private:
    std::vector<std::uint8_t> out_;
    std::size_t pos_;
    std::uint64_t acc_ = 0;
    int pending_ = 0;
};

} // namespace

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> indices, int minCodeSize)
{
    assert(minCodeSize >= 1 && minCodeSize <= 8);
    const std::uint32_t clearCode = 1u << minCodeSize;
    const std::uint32_t endCode = clearCode + 1;
    const std::uint32_t firstFree = clearCode + 2;
    const std::uint32_t mask = clearCode - 1;
    const int initialWidth = minCodeSize + 1;

    BitWriter bits(indices.size() / 2 + 16);
    bits.put(clearCode, initialWidth);
    if (indices.empty()) {
        bits.put(endCode, initialWidth);
        return bits.finish();
    }

    Dictionary dict(minCodeSize);
    std::uint32_t* const slots = dict.slots();
    const int shift = dict.shift();
    std::uint32_t generation = dict.generation();

    int width = initialWidth;
    std::uint32_t nextCode = firstFree;
    std::uint32_t prefix = indices[0] & mask;
    const std::uint8_t* p = indices.data() + 1;
    const std::uint8_t* const end = indices.data() + indices.size();

    for (; p != end; ++p) {
        const std::uint32_t k = *p & mask;
        std::uint32_t& slot = slots[(prefix << shift) | k];
        if ((slot >> 16) == generation) {
            prefix = slot & 0xFFFF;
            continue;
        }
        bits.put(prefix, width);
        prefix = k;
        if (nextCode > maxCode) {
            // The table is full: clear at once (no deferred clear), at the current width of 12.
            bits.put(clearCode, width);
            width = initialWidth;
            nextCode = firstFree;
            dict.advanceGeneration();
            generation = dict.generation();
        } else {
            slot = (generation << 16) | nextCode;
            // The decoder assigns each code one step later, so it widens as soon as code 2^width
            // exists and reads the next code at the new width.
            if (nextCode >= (1u << width) && width < maxWidth)
                ++width;
            ++nextCode;
        }
    }
    bits.put(prefix, width);
    // No entry follows the last data code, so the end code keeps its width.
    bits.put(endCode, width);
    return bits.finish();
}

} // namespace VelkoCore::LZW
