#include "Quantizer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace VelkoCore {

namespace {

// Eight lanes of arithmetic through the compiler's vector extension: plain SSE2 on a baseline
// x86-64 build, one AVX register where available, and the same IEEE results as scalar code.
using Floats = float __attribute__((vector_size(32)));
using Ints = std::int32_t __attribute__((vector_size(32)));
constexpr int lanes = 8;

// Far enough from every real colour that a padding slot never wins, yet finite.
constexpr float paddingChannel = 1.0e6f;

std::uint8_t toChannel(float v)
{
    // Halves away from zero, then clamped.
    const float r = std::round(v);
    return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

struct Entry {
    float r, g, b, w;
};

struct Box {
    int lo;
    int hi;
    float score;
};

constexpr float sqrt2 = 1.4142135f;
constexpr float sqrt3 = 1.7320508f;

struct Spans {
    float r, g, b;
};

Spans spansOf(const std::vector<Entry>& entries, int lo, int hi, float* weight)
{
    float minR = entries[lo].r, maxR = minR;
    float minG = entries[lo].g, maxG = minG;
    float minB = entries[lo].b, maxB = minB;
    float w = 0.0f;
    for (int i = lo; i < hi; ++i) {
        const Entry& e = entries[i];
        minR = std::min(minR, e.r);
        maxR = std::max(maxR, e.r);
        minG = std::min(minG, e.g);
        maxG = std::max(maxG, e.g);
        minB = std::min(minB, e.b);
        maxB = std::max(maxB, e.b);
        w += e.w;
    }
    if (weight)
        *weight = w;
    // Scaled by the square roots of the distance weights, so spans compare as distances do.
    return {(maxR - minR) * sqrt2, (maxG - minG) * 2.0f, (maxB - minB) * sqrt3};
}

float scoreOf(const std::vector<Entry>& entries, int lo, int hi)
{
    if (hi - lo < 2)
        return 0.0f;
    float w = 0.0f;
    const Spans s = spansOf(entries, lo, hi, &w);
    return std::sqrt(w) * std::max({s.r, s.g, s.b});
}

// Ties go to red, then green.
int splitAxis(const Spans& s)
{
    if (s.r >= s.g && s.r >= s.b)
        return 0;
    return s.g >= s.b ? 1 : 2;
}

void sortByAxis(std::vector<Entry>& entries, int lo, int hi, int axis)
{
    auto first = entries.begin() + lo;
    auto last = entries.begin() + hi;
    switch (axis) {
    case 0:
        std::stable_sort(first, last, [](const Entry& a, const Entry& b) { return a.r < b.r; });
        break;
    case 1:
        std::stable_sort(first, last, [](const Entry& a, const Entry& b) { return a.g < b.g; });
        break;
    default:
        std::stable_sort(first, last, [](const Entry& a, const Entry& b) { return a.b < b.b; });
        break;
    }
}

// The weighted median along the box's widest axis; both halves keep at least one entry.
int splitBox(std::vector<Entry>& entries, const Box& box)
{
    sortByAxis(entries, box.lo, box.hi, splitAxis(spansOf(entries, box.lo, box.hi, nullptr)));
    float total = 0.0f;
    for (int i = box.lo; i < box.hi; ++i)
        total += entries[i].w;
    const float half = 0.5f * total;
    float running = 0.0f;
    for (int i = box.lo; i < box.hi; ++i) {
        running += entries[i].w;
        if (half <= running)
            return std::min(box.hi - 1, std::max(box.lo + 1, i + 1));
    }
    return box.lo + 1;
}

std::vector<Box> medianCut(std::vector<Entry>& entries, int k)
{
    std::vector<Box> boxes;
    boxes.reserve(static_cast<std::size_t>(k));
    const int n = static_cast<int>(entries.size());
    boxes.push_back({0, n, scoreOf(entries, 0, n)});
    while (static_cast<int>(boxes.size()) < k) {
        std::size_t best = 0;
        for (std::size_t i = 1; i < boxes.size(); ++i) {
            if (boxes[i].score > boxes[best].score)
                best = i; // strictly greater: the earliest box wins ties
        }
        if (!(boxes[best].score > 0.0f))
            break;
        const Box box = boxes[best];
        const int split = splitBox(entries, box);
        boxes[best] = {box.lo, split, scoreOf(entries, box.lo, split)};
        boxes.push_back({split, box.hi, scoreOf(entries, split, box.hi)});
    }
    return boxes;
}

std::vector<PaletteColor> boxColors(const std::vector<Entry>& entries, const std::vector<Box>& boxes)
{
    std::vector<PaletteColor> palette;
    palette.reserve(boxes.size());
    for (const Box& box : boxes) {
        float r = 0.0f, g = 0.0f, b = 0.0f, w = 0.0f;
        for (int i = box.lo; i < box.hi; ++i) {
            const Entry& e = entries[i];
            r += e.r * e.w;
            g += e.g * e.w;
            b += e.b * e.w;
            w += e.w;
        }
        palette.push_back({toChannel(r / w), toChannel(g / w), toChannel(b / w)});
    }
    return palette;
}

// Moves every colour to the weighted mean of the entries nearest to it. The palette is read
// unchanged during a pass; a colour nothing chose keeps its value.
void refine(const std::vector<Entry>& entries, std::vector<PaletteColor>& palette, int passes)
{
    const std::size_t k = palette.size();
    std::vector<float> sumR(k), sumG(k), sumB(k), sumW(k);
    for (int pass = 0; pass < passes; ++pass) {
        std::fill(sumR.begin(), sumR.end(), 0.0f);
        std::fill(sumG.begin(), sumG.end(), 0.0f);
        std::fill(sumB.begin(), sumB.end(), 0.0f);
        std::fill(sumW.begin(), sumW.end(), 0.0f);
        const PaletteSearch search(palette);
        for (const Entry& e : entries) {
            const auto i = static_cast<std::size_t>(search.nearest(e.r, e.g, e.b).first);
            sumR[i] += e.r * e.w;
            sumG[i] += e.g * e.w;
            sumB[i] += e.b * e.w;
            sumW[i] += e.w;
        }
        for (std::size_t i = 0; i < k; ++i) {
            if (sumW[i] > 0.0f)
                palette[i] = {toChannel(sumR[i] / sumW[i]), toChannel(sumG[i] / sumW[i]),
                              toChannel(sumB[i] / sumW[i])};
        }
    }
}

} // namespace

PaletteSearch::PaletteSearch(std::span<const PaletteColor> palette)
    : count_(static_cast<int>(palette.size())),
      padded_((count_ + lanes - 1) / lanes * lanes),
      r_(static_cast<std::size_t>(padded_), paddingChannel),
      g_(static_cast<std::size_t>(padded_), paddingChannel),
      b_(static_cast<std::size_t>(padded_), paddingChannel)
{
    for (int i = 0; i < count_; ++i) {
        r_[i] = palette[i].r;
        g_[i] = palette[i].g;
        b_[i] = palette[i].b;
    }
}

std::pair<int, float> PaletteSearch::nearest(float r, float g, float b) const
{
    Floats best;
    Ints bestIndex = {};
    Ints index;
    for (int l = 0; l < lanes; ++l) {
        best[l] = std::numeric_limits<float>::infinity();
        index[l] = l;
    }
    for (int j = 0; j < padded_; j += lanes) {
        Floats pr, pg, pb;
        std::memcpy(&pr, r_.data() + j, sizeof pr);
        std::memcpy(&pg, g_.data() + j, sizeof pg);
        std::memcpy(&pb, b_.data() + j, sizeof pb);
        const Floats dr = r - pr;
        const Floats dg = g - pg;
        const Floats db = b - pb;
        const Floats d = 2.0f * dr * dr + 4.0f * dg * dg + 3.0f * db * db;
        // Strictly smaller only: each lane keeps its lowest index among equal distances.
        const Ints closer = d < best;
        best = closer ? d : best;
        bestIndex = closer ? index : bestIndex;
        index += lanes;
    }
    int bi = bestIndex[0];
    float bd = best[0];
    for (int l = 1; l < lanes; ++l) {
        if (best[l] < bd || (best[l] == bd && bestIndex[l] < bi)) {
            bd = best[l];
            bi = bestIndex[l];
        }
    }
    return {bi, bd};
}

ColorHistogram::ColorHistogram() : bins_(bins), occupied_(bins / 64) {}

ColorHistogram::ColorHistogram(const ColorHistogram& other) : ColorHistogram()
{
    *this = other;
}

ColorHistogram& ColorHistogram::operator=(const ColorHistogram& other)
{
    if (this == &other)
        return *this;
    if (!bins_) { // moved-from
        bins_ = ZeroedBuffer<Bin>(bins);
        occupied_ = ZeroedBuffer<std::uint64_t>(bins / 64);
    }
    // Only occupied bins are ever non-zero, so clearing and copying those is enough.
    forEachNonEmpty([&](int i) { bins_[i] = Bin{}; });
    std::memcpy(occupied_.data(), other.occupied_.data(), sizeof(std::uint64_t) * (bins / 64));
    other.forEachNonEmpty([&](int i) { bins_[i] = other.bins_[i]; });
    total_ = other.total_;
    return *this;
}

namespace Quantizer {

std::vector<PaletteColor> palette(const ColorHistogram& histogram, int maxColors)
{
    std::vector<Entry> entries;
    entries.reserve(4096);
    histogram.forEachNonEmpty([&](int bin) {
        const auto count = static_cast<float>(histogram.count(bin));
        entries.push_back({static_cast<float>(histogram.sumR(bin)) / count,
                           static_cast<float>(histogram.sumG(bin)) / count,
                           static_cast<float>(histogram.sumB(bin)) / count, count});
    });
    if (entries.empty())
        return {PaletteColor{0, 0, 0}};

    const int k = std::clamp(maxColors, 1, 256);
    const std::size_t n = entries.size();
    if (n <= static_cast<std::size_t>(k)) {
        std::vector<PaletteColor> direct;
        direct.reserve(n);
        for (const Entry& e : entries)
            direct.push_back({toChannel(e.r), toChannel(e.g), toChannel(e.b)});
        return direct;
    }

    const std::vector<Box> boxes = medianCut(entries, k);
    std::vector<PaletteColor> result = boxColors(entries, boxes);
    // Refinement costs entries × colours per pass, so fewer passes as the colour count grows.
    refine(entries, result, n <= 10000 ? 4 : n <= 40000 ? 2 : 1);
    return result;
}

} // namespace Quantizer

} // namespace VelkoCore
