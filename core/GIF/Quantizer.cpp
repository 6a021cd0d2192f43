#include "Quantizer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace VelkoCore {

namespace {

// Palettes this small are scanned whole; the cell lists pay off above it.
constexpr int smallPalette = 16;
constexpr int lanes = 8;
constexpr float farAway = 1.0e6f;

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

// A box's weighted squared error about its mean colour: the box that loses most by standing for
// all its colours with one is split first. (Weight × widest span, the rule before, gave a photo
// page's palette butteraugli 6.58 against 6.47 now, the browser page 6.70 against 5.21.)
float scoreOf(const std::vector<Entry>& entries, int lo, int hi)
{
    if (hi - lo < 2)
        return 0.0f;
    double r = 0.0, g = 0.0, b = 0.0, w = 0.0;
    for (int i = lo; i < hi; ++i) {
        const Entry& e = entries[i];
        r += double{e.r} * e.w;
        g += double{e.g} * e.w;
        b += double{e.b} * e.w;
        w += e.w;
    }
    r /= w;
    g /= w;
    b /= w;
    double error = 0.0;
    for (int i = lo; i < hi; ++i) {
        const Entry& e = entries[i];
        error +=
            e.w * (2.0 * (e.r - r) * (e.r - r) + 4.0 * (e.g - g) * (e.g - g) + 3.0 * (e.b - b) * (e.b - b));
    }
    return static_cast<float>(error);
}

// Ties go to red, then green.
int splitAxis(const Spans& s)
{
    if (s.r >= s.g && s.r >= s.b)
        return 0;
    return s.g >= s.b ? 1 : 2;
}

float channel(const Entry& e, int axis)
{
    return axis == 0 ? e.r : axis == 1 ? e.g : e.b;
}

// Splits along the box's widest axis where the two halves leave the least squared error along it,
// both halves keeping at least one entry. The entries are counted into one bucket per level of
// the axis and partitioned once, in linear time: no sort. (The weighted median, found by sorting,
// left long tails to one colour: butteraugli 6.47 against 6.06 now on the photo page, 8.58
// against 8.17 on the film.)
int splitBox(std::vector<Entry>& entries, const Box& box)
{
    const int axis = splitAxis(spansOf(entries, box.lo, box.hi, nullptr));
    constexpr int levels = 256;
    double weight[levels] = {}, sum[levels] = {}, squares[levels] = {};
    auto bucket = [&](const Entry& e) {
        return std::clamp(static_cast<int>(channel(e, axis)), 0, levels - 1);
    };
    int first = levels, last = -1;
    for (int i = box.lo; i < box.hi; ++i) {
        const Entry& e = entries[i];
        const int k = bucket(e);
        const double v = channel(e, axis);
        weight[k] += e.w;
        sum[k] += e.w * v;
        squares[k] += e.w * v * v;
        first = std::min(first, k);
        last = std::max(last, k);
    }
    if (first == last)
        return box.lo + 1; // all within one level: any cut is as good
    double totalW = 0.0, totalS = 0.0, totalQ = 0.0;
    for (int k = first; k <= last; ++k) {
        totalW += weight[k];
        totalS += sum[k];
        totalQ += squares[k];
    }
    double leftW = 0.0, leftS = 0.0, leftQ = 0.0, best = std::numeric_limits<double>::infinity();
    int cut = first; // buckets up to and including `cut` go to the lower half
    for (int k = first; k < last; ++k) {
        leftW += weight[k];
        leftS += sum[k];
        leftQ += squares[k];
        if (!(weight[k] > 0.0))
            continue; // the same cut as the bucket before
        const double rightW = totalW - leftW, rightS = totalS - leftS, rightQ = totalQ - leftQ;
        const double error = (leftQ - leftS * leftS / leftW) + (rightQ - rightS * rightS / rightW);
        if (error < best) {
            best = error;
            cut = k;
        }
    }
    const auto middle = std::partition(entries.begin() + box.lo, entries.begin() + box.hi,
                                       [&](const Entry& e) { return bucket(e) <= cut; });
    return static_cast<int>(middle - entries.begin());
}

// The largest weighted distance of a box's entries from the box's mean colour.
float worstErrorOf(const std::vector<Entry>& entries, int lo, int hi)
{
    float r = 0.0f, g = 0.0f, b = 0.0f, w = 0.0f;
    for (int i = lo; i < hi; ++i) {
        const Entry& e = entries[i];
        r += e.r * e.w;
        g += e.g * e.w;
        b += e.b * e.w;
        w += e.w;
    }
    r /= w;
    g /= w;
    b /= w;
    float worst = 0.0f;
    for (int i = lo; i < hi; ++i) {
        const Entry& e = entries[i];
        worst = std::max(worst, 2.0f * (e.r - r) * (e.r - r) + 4.0f * (e.g - g) * (e.g - g) +
                                    3.0f * (e.b - b) * (e.b - b));
    }
    return worst;
}

// Splits the box of largest score until there are k boxes. With a tolerance, a box whose every
// entry lies within it of the box's mean is not split, so content of few colours gets a small
// palette (shorter codes, more repetition for LZW) while photos still get all k.
std::vector<Box> medianCut(std::vector<Entry>& entries, int k, float tolerance)
{
    std::vector<Box> boxes;
    boxes.reserve(static_cast<std::size_t>(k));
    const int n = static_cast<int>(entries.size());
    auto made = [&](int lo, int hi) {
        float score = scoreOf(entries, lo, hi);
        if (tolerance > 0.0f && score > 0.0f && worstErrorOf(entries, lo, hi) <= tolerance)
            score = 0.0f;
        return Box{lo, hi, score};
    };
    boxes.push_back(made(0, n));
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
        boxes[best] = made(box.lo, split);
        boxes.push_back(made(split, box.hi));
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
        // Entries are fewer than pixels: coarser cells, fewer lists to build.
        PaletteSearch search(palette, 5);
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

PaletteSearch::PaletteSearch(std::span<const PaletteColor> palette, int cellBits)
    : count_(static_cast<int>(palette.size())), cellBits_(cellBits), axisBits_(8 - cellBits)
{
    r_.reserve(palette.size());
    g_.reserve(palette.size());
    b_.reserve(palette.size());
    for (const PaletteColor& c : palette) {
        r_.push_back(c.r);
        g_.push_back(c.g);
        b_.push_back(c.b);
    }
    if (count_ > smallPalette) {
        cellStart_.assign(std::size_t{1} << (3 * axisBits_), -1);
        cellCount_.assign(cellStart_.size(), 0);
    }
}

// An entry can be nearest to some point of the cell only if its smallest distance to the cell is
// at most the smallest of all entries' largest distances to it. The test has generous slack for
// float rounding: an extra candidate costs one comparison, a missing one a wrong answer.
void PaletteSearch::buildCell(int cell)
{
    const auto side = static_cast<float>(1 << cellBits_);
    const int axisMask = (1 << axisBits_) - 1;
    // Closed ranges: float means may reach 255.x.
    const float loR = static_cast<float>(cell >> (2 * axisBits_)) * side, hiR = loR + side;
    const float loG = static_cast<float>((cell >> axisBits_) & axisMask) * side, hiG = loG + side;
    const float loB = static_cast<float>(cell & axisMask) * side, hiB = loB + side;
    near_.resize(static_cast<std::size_t>(count_));
    far_.resize(static_cast<std::size_t>(count_));
    float* const nearRow = near_.data();
    float* const farRow = far_.data();
    for (int j = 0; j < count_; ++j) { // vectorised: no reduction inside
        const float r = r_[j], g = g_[j], b = b_[j];
        const float nr = std::max(std::max(loR - r, r - hiR), 0.0f);
        const float ng = std::max(std::max(loG - g, g - hiG), 0.0f);
        const float nb = std::max(std::max(loB - b, b - hiB), 0.0f);
        const float fr = std::max(r - loR, hiR - r);
        const float fg = std::max(g - loG, hiG - g);
        const float fb = std::max(b - loB, hiB - b);
        nearRow[j] = 2.0f * nr * nr + 4.0f * ng * ng + 3.0f * nb * nb;
        farRow[j] = 2.0f * fr * fr + 4.0f * fg * fg + 3.0f * fb * fb;
    }
    float bound = farRow[0];
    for (int j = 1; j < count_; ++j)
        bound = std::min(bound, farRow[j]);
    bound = bound * 1.0001f + 1.0f;
    const std::size_t start = poolIndex_.size();
    for (int j = 0; j < count_; ++j) {
        if (near_[static_cast<std::size_t>(j)] <= bound) {
            poolIndex_.push_back(static_cast<std::uint8_t>(j));
            poolR_.push_back(r_[j]);
            poolG_.push_back(g_[j]);
            poolB_.push_back(b_[j]);
        }
    }
    cellStart_[static_cast<std::size_t>(cell)] = static_cast<std::int32_t>(start);
    cellCount_[static_cast<std::size_t>(cell)] = static_cast<std::uint16_t>(poolIndex_.size() - start);
    // Padding that never wins: far from every colour, finite.
    while ((poolIndex_.size() - start) % lanes != 0) {
        poolIndex_.push_back(0);
        poolR_.push_back(farAway);
        poolG_.push_back(farAway);
        poolB_.push_back(farAway);
    }
}

std::pair<int, float> PaletteSearch::nearest(float r, float g, float b)
{
    auto distance = [&](int j) {
        const float dr = r - r_[j];
        const float dg = g - g_[j];
        const float db = b - b_[j];
        return 2.0f * dr * dr + 4.0f * dg * dg + 3.0f * db * db;
    };
    if (count_ <= smallPalette) {
        int best = 0;
        float bestDistance = distance(0);
        for (int j = 1; j < count_; ++j) {
            const float d = distance(j);
            if (d < bestDistance) {
                bestDistance = d;
                best = j;
            }
        }
        return {best, bestDistance};
    }
    const int top = (1 << axisBits_) - 1;
    auto axis = [&](float v) { return std::clamp(static_cast<int>(v) >> cellBits_, 0, top); };
    const int cell = axis(r) << (2 * axisBits_) | axis(g) << axisBits_ | axis(b);
    if (cellStart_[static_cast<std::size_t>(cell)] < 0)
        buildCell(cell);
    const auto start = static_cast<std::size_t>(cellStart_[static_cast<std::size_t>(cell)]);
    const int count = cellCount_[static_cast<std::size_t>(cell)];
    // A cell always holds its nearest colour, so there is at least one candidate (one run).
    const int padded = std::max(lanes, (count + lanes - 1) / lanes * lanes);
    const float *pr = poolR_.data() + start, *pg = poolG_.data() + start, *pb = poolB_.data() + start;
    // Same expression, same order as colorDistance: the compiler vectorises this loop, and the
    // lanes round exactly as scalar code does.
    float d[256];
    for (int j = 0; j < padded; ++j) {
        const float dr = r - pr[j];
        const float dg = g - pg[j];
        const float db = b - pb[j];
        d[j] = 2.0f * dr * dr + 4.0f * dg * dg + 3.0f * db * db;
    }
    int best = 0;
    for (int j = 1; j < count; ++j) {
        if (d[j] < d[best]) // candidates ascend, so ties keep the lowest index
            best = j;
    }
    return {poolIndex_[start + static_cast<std::size_t>(best)], d[best]};
}

ColorHistogram::ColorHistogram() : slot_(bins), occupied_(bins / 64, 0)
{
    used_.reserve(4096);
}

ColorHistogram::ColorHistogram(const ColorHistogram& other)
    : slot_(bins), occupied_(other.occupied_), used_(other.used_), total_(other.total_)
{
    other.forEachNonEmpty(
        [&](int i) { slot_[static_cast<std::size_t>(i)] = other.slot_[static_cast<std::size_t>(i)]; });
}

ColorHistogram& ColorHistogram::operator=(const ColorHistogram& other)
{
    if (this != &other) {
        ColorHistogram copy(other);
        std::swap(slot_, copy.slot_);
        std::swap(occupied_, copy.occupied_);
        std::swap(used_, copy.used_);
        std::swap(total_, copy.total_);
    }
    return *this;
}

void ColorHistogram::clear()
{
    // Slots of unused bins are never read, so only the bitmap and the records are reset.
    std::fill(occupied_.begin(), occupied_.end(), 0);
    used_.clear();
    total_ = 0;
}

namespace Quantizer {

std::vector<PaletteColor> palette(const ColorHistogram& histogram, int maxColors)
{
    return palette(histogram, maxColors, 0.0f);
}

std::vector<PaletteColor> palette(const ColorHistogram& histogram, int maxColors, float tolerance)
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
    auto direct = [&] {
        std::vector<PaletteColor> colors;
        colors.reserve(n);
        for (const Entry& e : entries)
            colors.push_back({toChannel(e.r), toChannel(e.g), toChannel(e.b)});
        return colors;
    };
    if (n <= static_cast<std::size_t>(k) && !(tolerance > 0.0f))
        return direct();

    // Sorting reorders the entries; the direct palette keeps bin order.
    std::vector<Entry> sorted = entries;
    const std::vector<Box> boxes = medianCut(sorted, std::min(k, static_cast<int>(n)), tolerance);
    if (boxes.size() == n)
        return direct(); // every bin its own colour: nothing to merge or refine
    std::vector<PaletteColor> result = boxColors(sorted, boxes);
    // Refinement costs entries × colours per pass, so fewer passes as the colour count grows.
    refine(sorted, result, n <= 10000 ? 4 : n <= 40000 ? 2 : 1);
    return result;
}

} // namespace Quantizer

} // namespace VelkoCore
