#include "LZW.h"

#include "ZeroedBuffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace VelkoCore::LZW {

namespace {

constexpr std::uint32_t maxCode = 4095;
constexpr int maxWidth = 12;
// Rasters this large touch most of a fresh table, so it comes in huge pages.
constexpr std::size_t largeInput = 256 * 1024;

// LSB-first bit packer. Codes are at most 12 bits, so a 64-bit accumulator flushed 32 bits at a
// time never overflows; the bytes are the same as flushing one byte at a time. The accumulator
// lives in the coding loop's locals so that it stays in registers.
struct Output {
    std::vector<std::uint8_t> bytes;
    std::uint8_t *at;
    std::uint8_t *limit; // room for one more 4-byte flush below this

    explicit Output(std::size_t reserve) : bytes(reserve + 8), at(bytes.data()), limit(at + bytes.size() - 4)
    {
    }

    void grow()
    {
        const std::size_t used = static_cast<std::size_t>(at - bytes.data());
        bytes.resize(bytes.size() * 2);
        at = bytes.data() + used;
        limit = bytes.data() + bytes.size() - 4;
    }

    // Writes the pending bits, the last partial byte padded with zero bits.
    std::vector<std::uint8_t> finish(std::uint64_t acc, int pending)
    {
        std::size_t used = static_cast<std::size_t>(at - bytes.data());
        bytes.resize(used + 8);
        for (; pending > 0; pending -= 8, acc >>= 8)
            bytes[used++] = static_cast<std::uint8_t>(acc);
        bytes.resize(used);
        return std::move(bytes);
    }
};

} // namespace

Dictionary::Dictionary(int minCodeSize, bool hugePages)
    : slots_((std::size_t{maxCode} + 1) << minCodeSize, hugePages)
{
}

std::uint32_t Dictionary::begin()
{
    if (used_)
        advanceGeneration();
    used_ = true;
    return generation_;
}

std::uint32_t Dictionary::advanceGeneration()
{
    if (generation_ == 65535) {
        std::memset(slots_.data(), 0, slots_.size() * sizeof(std::uint32_t));
        generation_ = 1;
    } else {
        ++generation_;
    }
    return generation_;
}

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> indices, int minCodeSize)
{
    if (indices.empty()) {
        Dictionary none(0); // never touched
        return encode(indices, minCodeSize, none);
    }
    Dictionary dictionary(minCodeSize, indices.size() >= largeInput);
    return encode(indices, minCodeSize, dictionary);
}

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> indices, int minCodeSize,
                                 Dictionary &dictionary)
{
    assert(minCodeSize >= 1 && minCodeSize <= 8);
    const std::uint32_t clearCode = 1u << minCodeSize;
    const std::uint32_t endCode = clearCode + 1;
    const std::uint32_t firstFree = clearCode + 2;
    const std::uint32_t mask = clearCode - 1;
    const int initialWidth = minCodeSize + 1;

    Output out(indices.size() / 2 + 16);
    std::uint64_t acc = 0;
    int pending = 0;
    auto put = [&](std::uint32_t code, int width) {
        acc |= std::uint64_t{code} << pending;
        pending += width;
        if (pending >= 32) {
            if (out.at > out.limit) [[unlikely]]
                out.grow();
            const auto word = static_cast<std::uint32_t>(acc);
            out.at[0] = static_cast<std::uint8_t>(word);
            out.at[1] = static_cast<std::uint8_t>(word >> 8);
            out.at[2] = static_cast<std::uint8_t>(word >> 16);
            out.at[3] = static_cast<std::uint8_t>(word >> 24);
            out.at += 4;
            acc >>= 32;
            pending -= 32;
        }
    };

    put(clearCode, initialWidth);
    if (indices.empty()) {
        put(endCode, initialWidth);
        return out.finish(acc, pending);
    }

    assert(dictionary.slotCount() >= (std::size_t{maxCode} + 1) << minCodeSize);
    std::uint32_t *const slots = dictionary.slots();
    std::uint32_t generation = dictionary.begin();

    int width = initialWidth;
    std::uint32_t nextCode = firstFree;
    std::uint32_t prefix = indices[0] & mask;
    const std::uint8_t *p = indices.data() + 1;
    const std::uint8_t *const end = indices.data() + indices.size();

    // Most steps of high-entropy input miss the dictionary, and after a miss the next key is
    // (this index, next index), known in advance. Prefetching those slots a few steps ahead
    // overlaps the cache misses of a table that cannot fit in L2.
    constexpr std::ptrdiff_t ahead = 8;
    const std::uint8_t *const prefetchEnd = end - std::min<std::ptrdiff_t>(ahead, end - p);
    for (; p != end; ++p) {
        if (p < prefetchEnd)
            __builtin_prefetch(&slots[(std::uint32_t{p[ahead] & mask} << 12) | (p[ahead - 1] & mask)], 1);
        const std::uint32_t k = *p & mask;
        std::uint32_t *const slot = &slots[(k << 12) | prefix];
        const std::uint32_t entry = *slot;
        if ((entry >> 16) == generation) {
            prefix = entry & 0xFFFF;
            continue;
        }
        put(prefix, width);
        prefix = k;
        if (nextCode > maxCode) [[unlikely]] {
            // The table is full: clear at once (no deferred clear), at the current width of 12.
            put(clearCode, width);
            width = initialWidth;
            nextCode = firstFree;
            generation = dictionary.advanceGeneration();
        } else {
            *slot = (generation << 16) | nextCode;
            // The decoder assigns each code one step later, so it widens as soon as code 2^width
            // exists and reads the next code at the new width.
            if (nextCode >= (1u << width) && width < maxWidth)
                ++width;
            ++nextCode;
        }
    }
    put(prefix, width);
    // No entry follows the last data code, so the end code keeps its width.
    put(endCode, width);
    return out.finish(acc, pending);
}

} // namespace VelkoCore::LZW
