#include "LZW.h"

#include "ZeroedBuffer.h"

#include <cassert>
#include <cstring>
#include <memory>

namespace VelkoCore::LZW {

namespace {

constexpr std::uint32_t maxCode = 4095;
constexpr int maxWidth = 12;
// Rasters this large touch most of a fresh table, so it comes in huge pages.
constexpr std::size_t largeInput = 256 * 1024;

// The coding loop proper, writing into `out`, which has room for the worst case. Every piece of
// state is a local so that the compiler can keep it in registers; `masked` drops the index mask
// for 8-bit codes, where it is a no-op.
template <bool masked>
std::size_t codeStream(const std::uint8_t* p, const std::uint8_t* const end, const int minCodeSize,
                       Dictionary& dictionary, std::uint8_t* const out)
{
    const std::uint32_t clearCode = 1u << minCodeSize;
    const std::uint32_t mask = clearCode - 1;
    const std::uint32_t firstFree = clearCode + 2;
    const int initialWidth = minCodeSize + 1;
    auto index = [&](const std::uint8_t* at) {
        return masked ? std::uint32_t{*at} & mask : std::uint32_t{*at};
    };

    // LSB-first bit packing. Codes are at most 12 bits, so a 64-bit accumulator flushed 32 bits
    // at a time never overflows; the bytes are the same as flushing one byte at a time.
    std::uint8_t* o = out;
    std::uint64_t acc = 0;
    int pending = 0;
    auto put = [&](std::uint32_t code, int width) {
        acc |= std::uint64_t{code} << pending;
        pending += width;
        if (pending >= 32) {
            const auto word = static_cast<std::uint32_t>(acc);
            o[0] = static_cast<std::uint8_t>(word);
            o[1] = static_cast<std::uint8_t>(word >> 8);
            o[2] = static_cast<std::uint8_t>(word >> 16);
            o[3] = static_cast<std::uint8_t>(word >> 24);
            o += 4;
            acc >>= 32;
            pending -= 32;
        }
    };

    put(clearCode, initialWidth);
    if (p == end) {
        put(clearCode + 1, initialWidth);
    } else {
        std::uint32_t* const slots = dictionary.slots();
        std::uint32_t generation = dictionary.begin();
        int width = initialWidth;
        std::uint32_t nextCode = firstFree;
        std::uint32_t prefix = index(p++);

        auto step = [&](std::uint32_t k) {
            std::uint32_t* const slot = &slots[(k << 12) | prefix];
            const std::uint32_t entry = *slot;
            if ((entry >> 16) == generation) {
                prefix = entry & 0xFFFF; // the string is extended
                return;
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
                // The decoder assigns each code one step later, so it widens as soon as code
                // 2^width exists and reads the next code at the new width.
                if (nextCode >= (1u << width) && width < maxWidth)
                    ++width;
                ++nextCode;
            }
        };

        // Most steps of high-entropy input miss the dictionary, and after a miss the next key is
        // (this index, next index), known in advance. Prefetching those slots a few steps ahead
        // overlaps the cache misses of a table that cannot fit in L2.
        constexpr std::ptrdiff_t ahead = 8;
        if (end - p > ahead) {
            for (const std::uint8_t* const stop = end - ahead; p != stop; ++p) {
                __builtin_prefetch(&slots[(index(p + ahead) << 12) | index(p + ahead - 1)], 1);
                step(index(p));
            }
        }
        for (; p != end; ++p)
            step(index(p));
        put(prefix, width);
        // No entry follows the last data code, so the end code keeps its width.
        put(clearCode + 1, width);
    }
    // The pending bits, the last partial byte padded with zero bits.
    for (; pending > 0; pending -= 8, acc >>= 8)
        *o++ = static_cast<std::uint8_t>(acc);
    return static_cast<std::size_t>(o - out);
}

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

void Dictionary::skipToGeneration(std::uint32_t generation)
{
    assert(generation >= generation_ && generation <= 65535);
    generation_ = generation;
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
                                 Dictionary& dictionary)
{
    assert(minCodeSize >= 1 && minCodeSize <= 8);
    assert(indices.empty() || dictionary.slotCount() >= (std::size_t{maxCode} + 1) << minCodeSize);
    // Worst case: a 12-bit code for every index, a clear code per 4096 − 258 of them, and the
    // clear, end and padding around them. Sized once, so the loop never checks for room; the
    // result is copied out at its real size, usually far smaller.
    const std::size_t n = indices.size();
    const std::size_t worst = (n + n / 1024 + 4) * 12 / 8 + 8;
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[worst]);
    const std::uint8_t* const begin = indices.data();
    const std::size_t used = minCodeSize == 8
                                 ? codeStream<false>(begin, begin + n, minCodeSize, dictionary, buffer.get())
                                 : codeStream<true>(begin, begin + n, minCodeSize, dictionary, buffer.get());
    return {buffer.get(), buffer.get() + used};
}

} // namespace VelkoCore::LZW
