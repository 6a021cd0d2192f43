#include "Quantizer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace VelkoCore {

namespace {

// Palettes this small are scanned whole; the cell lists pay off above it.
constexpr int smallPalette = 16;
// Candidate lists are padded to whole SSE vectors, and in storage to whole AVX vectors.
constexpr int lanes = 4;
constexpr int wideLanes = 8;
constexpr float farAway = 1.0e6f;
// The coarsest cells, 2^topCellBits levels wide, are filtered from the whole palette, every finer
// one from the cell around it.
constexpr int topCellBits = 6;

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

struct Spans {
    float r, g, b;
};

Spans spansOf(const std::vector<Entry>& entries, int lo, int hi, ColorWeights weights, float* weight)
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
    return {(maxR - minR) * std::sqrt(weights.r), (maxG - minG) * std::sqrt(weights.g),
            (maxB - minB) * std::sqrt(weights.b)};
}

// A box's weighted squared error about its mean colour: the box that loses most by standing for
// all its colours with one is split first. (Weight × widest span, the rule before, gave a photo
// page's palette butteraugli 6.58 against 6.47 now, the browser page 6.70 against 5.21.)
float scoreOf(const std::vector<Entry>& entries, int lo, int hi, ColorWeights weights)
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
        error += e.w * (weights.r * (e.r - r) * (e.r - r) + weights.g * (e.g - g) * (e.g - g) +
                        weights.b * (e.b - b) * (e.b - b));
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

// The bucket of an entry along `axis`: one per level.
constexpr int axisLevels = 256;

int levelOf(const Entry& e, int axis)
{
    return std::clamp(static_cast<int>(channel(e, axis)), 0, axisLevels - 1);
}

// Puts the box's entries of levels up to `cut` on `axis` first; returns where the others begin.
int partitionAt(std::vector<Entry>& entries, const Box& box, int axis, int cut)
{
    const auto middle = std::partition(entries.begin() + box.lo, entries.begin() + box.hi,
                                       [&](const Entry& e) { return levelOf(e, axis) <= cut; });
    return static_cast<int>(middle - entries.begin());
}

// Splits where the two halves leave the least squared error over all three channels, trying
// every level of every axis, both halves keeping at least one entry; counted in buckets and
// partitioned once, in linear time, as splitBox does along one axis.
int splitBoxLeastError(std::vector<Entry>& entries, const Box& box, ColorWeights weights)
{
    constexpr int levels = axisLevels;
    struct Sums {
        double w, r, g, b, squares; // squares: the weighted colour distance's, Σ w·(wr·r² + wg·g² + wb·b²)
        void add(const Sums& o)
        {
            w += o.w;
            r += o.r;
            g += o.g;
            b += o.b;
            squares += o.squares;
        }
    };
    auto error = [&](const Sums& s) {
        return s.squares - (weights.r * s.r * s.r + weights.g * s.g * s.g + weights.b * s.b * s.b) / s.w;
    };
    std::vector<Sums> buckets(levels);
    double best = std::numeric_limits<double>::infinity();
    int bestAxis = -1, bestCut = 0;
    for (int axis = 0; axis < 3; ++axis) {
        std::fill(buckets.begin(), buckets.end(), Sums{0, 0, 0, 0, 0});
        int first = levels, last = -1;
        for (int i = box.lo; i < box.hi; ++i) {
            const Entry& e = entries[i];
            const int k = levelOf(e, axis);
            buckets[static_cast<std::size_t>(k)].add(
                {e.w, e.w * e.r, e.w * e.g, e.w * e.b,
                 e.w * (weights.r * e.r * e.r + weights.g * e.g * e.g + weights.b * e.b * e.b)});
            first = std::min(first, k);
            last = std::max(last, k);
        }
        if (first == last)
            continue;
        Sums total{0, 0, 0, 0, 0}, lower{0, 0, 0, 0, 0};
        for (int k = first; k <= last; ++k)
            total.add(buckets[static_cast<std::size_t>(k)]);
        for (int k = first; k < last; ++k) {
            const Sums& bucket = buckets[static_cast<std::size_t>(k)];
            lower.add(bucket);
            if (!(bucket.w > 0.0))
                continue; // the same cut as the bucket before
            const Sums upper{total.w - lower.w, total.r - lower.r, total.g - lower.g, total.b - lower.b,
                             total.squares - lower.squares};
            const double e = error(lower) + error(upper);
            if (e < best) { // the first axis and level on equal errors
                best = e;
                bestAxis = axis;
                bestCut = k;
            }
        }
    }
    if (bestAxis < 0)
        return box.lo + 1; // all within one level on every axis: any cut is as good
    return partitionAt(entries, box, bestAxis, bestCut);
}

// Splits along the box's widest axis where the two halves leave the least squared error along it,
// both halves keeping at least one entry. The entries are counted into one bucket per level of
// the axis and partitioned once, in linear time: no sort. (The weighted median, found by sorting,
// left long tails to one colour: butteraugli 6.47 against 6.06 now on the photo page, 8.58
// against 8.17 on the film.)
int splitBox(std::vector<Entry>& entries, const Box& box, ColorWeights weights)
{
    const int axis = splitAxis(spansOf(entries, box.lo, box.hi, weights, nullptr));
    constexpr int levels = axisLevels;
    double weight[levels] = {}, sum[levels] = {}, squares[levels] = {};
    int first = levels, last = -1;
    for (int i = box.lo; i < box.hi; ++i) {
        const Entry& e = entries[i];
        const int k = levelOf(e, axis);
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
    return partitionAt(entries, box, axis, cut);
}

// The largest weighted distance of a box's entries from the box's mean colour.
float worstErrorOf(const std::vector<Entry>& entries, int lo, int hi, ColorWeights weights)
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
        worst = std::max(worst, weights.r * (e.r - r) * (e.r - r) + weights.g * (e.g - g) * (e.g - g) +
                                    weights.b * (e.b - b) * (e.b - b));
    }
    return worst;
}

// Splits the box of largest score until there are k boxes. With a tolerance, a box whose every
// entry lies within it of the box's mean is not split, so content of few colours gets a small
// palette (shorter codes, more repetition for LZW) while photos still get all k.
std::vector<Box> medianCut(std::vector<Entry>& entries, int k, float tolerance, ColorWeights weights,
                           bool leastError)
{
    std::vector<Box> boxes;
    boxes.reserve(static_cast<std::size_t>(k));
    const int n = static_cast<int>(entries.size());
    auto made = [&](int lo, int hi) {
        float score = scoreOf(entries, lo, hi, weights);
        if (tolerance > 0.0f && score > 0.0f && worstErrorOf(entries, lo, hi, weights) <= tolerance)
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
        const int split =
            leastError ? splitBoxLeastError(entries, box, weights) : splitBox(entries, box, weights);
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
void refine(const std::vector<Entry>& entries, std::vector<PaletteColor>& palette, ColorWeights weights,
            int passes)
{
    const std::size_t k = palette.size();
    std::vector<float> sumR(k), sumG(k), sumB(k), sumW(k);
    for (int pass = 0; pass < passes; ++pass) {
        std::fill(sumR.begin(), sumR.end(), 0.0f);
        std::fill(sumG.begin(), sumG.end(), 0.0f);
        std::fill(sumB.begin(), sumB.end(), 0.0f);
        std::fill(sumW.begin(), sumW.end(), 0.0f);
        // Entries are fewer than pixels: cells of 16 levels, as for pixels, cost 7 % less time
        // here than cells of 32 (fewer candidates per search for a few more lists).
        PaletteSearch search(palette, weights, 4);
        for (const Entry& e : entries) {
            const auto i = static_cast<std::size_t>(search.nearest(e.r, e.g, e.b).first);
            sumR[i] += e.r * e.w;
            sumG[i] += e.g * e.w;
            sumB[i] += e.b * e.w;
            sumW[i] += e.w;
        }
        bool moved = false;
        for (std::size_t i = 0; i < k; ++i) {
            if (sumW[i] > 0.0f) {
                const PaletteColor mean{toChannel(sumR[i] / sumW[i]), toChannel(sumG[i] / sumW[i]),
                                        toChannel(sumB[i] / sumW[i])};
                moved = moved || !(mean == palette[i]);
                palette[i] = mean;
            }
        }
        if (!moved)
            return; // a further pass would choose the same and change nothing
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VELKO_WIDE_SCAN 1
// The first position of the smallest of `padded` (a multiple of 8) distances, computed eight at
// a time: each lane's operations are those of the four-lane loop, so the distances, and with them
// the answer, are the same bit for bit.
__attribute__((target("avx"))) int wideScan(const float* pr, const float* pg, const float* pb, int padded,
                                            float r, float g, float b, ColorWeights weights, float* d)
{
    const __m256 qr = _mm256_set1_ps(r), qg = _mm256_set1_ps(g), qb = _mm256_set1_ps(b);
    const __m256 wr = _mm256_set1_ps(weights.r), wg = _mm256_set1_ps(weights.g),
                 wb = _mm256_set1_ps(weights.b);
    __m256 lowest = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    for (int j = 0; j < padded; j += 8) {
        const __m256 dr = _mm256_sub_ps(qr, _mm256_loadu_ps(pr + j));
        const __m256 dg = _mm256_sub_ps(qg, _mm256_loadu_ps(pg + j));
        const __m256 db = _mm256_sub_ps(qb, _mm256_loadu_ps(pb + j));
        const __m256 v = _mm256_add_ps(
            _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(wr, dr), dr), _mm256_mul_ps(_mm256_mul_ps(wg, dg), dg)),
            _mm256_mul_ps(_mm256_mul_ps(wb, db), db));
        _mm256_store_ps(d + j, v);
        lowest = _mm256_min_ps(lowest, v);
    }
    __m128 low = _mm_min_ps(_mm256_castps256_ps128(lowest), _mm256_extractf128_ps(lowest, 1));
    low = _mm_min_ps(low, _mm_shuffle_ps(low, low, _MM_SHUFFLE(1, 0, 3, 2)));
    low = _mm_min_ps(low, _mm_shuffle_ps(low, low, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m256 all = _mm256_set1_ps(_mm_cvtss_f32(low));
    for (int j = 0; j < padded; j += 8) {
        const int hits = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_load_ps(d + j), all, _CMP_EQ_OQ));
        if (hits != 0)
            return j + __builtin_ctz(static_cast<unsigned>(hits));
    }
    return 0; // a NaN query, which the scan answers with its first entry
}

// Asked once, at start-up (where the CPU model must first be read).
const bool wideScanWorks = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}();
#endif

// Adds up to `count` colours, each the entry weighing at least `minWeight` farthest from the
// palette so far (the first such entry on equal distances); none once every such entry is in it.
void addOutliers(const std::vector<Entry>& entries, std::vector<PaletteColor>& palette, ColorWeights weights,
                 int count, float minWeight)
{
    std::vector<float> distance(entries.size(), -1.0f); // below every distance: not a candidate
    {
        PaletteSearch search(palette, weights, 4);
        for (std::size_t e = 0; e < entries.size(); ++e) {
            const Entry& entry = entries[e];
            if (entry.w >= minWeight)
                distance[e] = search.nearest(entry.r, entry.g, entry.b).second;
        }
    }
    for (int added = 0; added < count; ++added) {
        std::size_t farthest = 0;
        for (std::size_t e = 1; e < entries.size(); ++e) {
            if (distance[e] > distance[farthest])
                farthest = e;
        }
        if (!(distance[farthest] > 0.0f))
            return;
        const Entry& entry = entries[farthest];
        const PaletteColor c{toChannel(entry.r), toChannel(entry.g), toChannel(entry.b)};
        palette.push_back(c);
        for (std::size_t e = 0; e < entries.size(); ++e) {
            if (distance[e] > 0.0f)
                distance[e] = std::min(distance[e],
                                       colorDistance(entries[e].r, entries[e].g, entries[e].b, c, weights));
        }
    }
}

} // namespace

PaletteSearch::PaletteSearch(std::span<const PaletteColor> palette, ColorWeights weights, int cellBits)
    : count_(static_cast<int>(palette.size())), weights_(weights)
{
    r_.reserve(palette.size());
    g_.reserve(palette.size());
    b_.reserve(palette.size());
    for (const PaletteColor& c : palette) {
        r_.push_back(c.r);
        g_.push_back(c.g);
        b_.push_back(c.b);
    }
    while (r_.size() % wideLanes != 0) {
        r_.push_back(farAway);
        g_.push_back(farAway);
        b_.push_back(farAway);
    }
    if (count_ > smallPalette) {
        for (int bits = cellBits; bits <= std::max(cellBits, topCellBits); ++bits) {
            Level level;
            level.cellBits = bits;
            level.axisBits = 8 - bits;
            level.start.assign(std::size_t{1} << (3 * level.axisBits), -1);
            level.count.assign(level.start.size(), 0);
            levels_.push_back(std::move(level));
        }
    }
}

std::size_t PaletteSearch::cellList(std::size_t level, int cell)
{
    if (levels_[level].start[static_cast<std::size_t>(cell)] < 0)
        buildCell(level, cell);
    return static_cast<std::size_t>(levels_[level].start[static_cast<std::size_t>(cell)]);
}

// An entry can be nearest to some point of the cell only if its smallest distance to the cell is
// at most the smallest of all entries' largest distances to it. The test has generous slack for
// float rounding: an extra candidate costs one comparison, a missing one a wrong answer.
//
// Every entry that passes the test for a cell passes it for the cell's parent, which contains the
// cell, and that includes the entry whose largest distance is smallest; so filtering the parent's
// list gives exactly the list that filtering the whole palette would. (The distances to cell
// corners are whole numbers below 2^24, exact in floats.)
void PaletteSearch::buildCell(std::size_t level, int cell)
{
    const Level& grid = levels_[level];
    const auto side = static_cast<float>(1 << grid.cellBits);
    const int axisBits = grid.axisBits;
    const int axisMask = (1 << axisBits) - 1;
    const int cr = cell >> (2 * axisBits), cg = (cell >> axisBits) & axisMask, cb = cell & axisMask;
    // Closed ranges: float means may reach 255.x.
    const float loR = static_cast<float>(cr) * side, hiR = loR + side;
    const float loG = static_cast<float>(cg) * side, hiG = loG + side;
    const float loB = static_cast<float>(cb) * side, hiB = loB + side;

    // The entries to filter: the parent cell's candidates, or at the top the whole palette.
    const bool top = level + 1 == levels_.size();
    std::size_t from = 0;
    int n = count_;
    if (!top) {
        const int parent = (cr >> 1) << (2 * (axisBits - 1)) | (cg >> 1) << (axisBits - 1) | (cb >> 1);
        from = cellList(level + 1, parent);
        n = levels_[level + 1].count[static_cast<std::size_t>(parent)];
    }
    const float* sr = top ? r_.data() : poolR_.data() + from;
    const float* sg = top ? g_.data() : poolG_.data() + from;
    const float* sb = top ? b_.data() : poolB_.data() + from;

    // Lists and the palette's rows are padded with entries far from every cell, so whole vectors
    // can be read; those are never kept, nor are they the smallest largest distance.
    const int width = (n + lanes - 1) / lanes * lanes;
    near_.resize(static_cast<std::size_t>(width));
    float* const nearRow = near_.data();
    float bound = 0.0f;
#if defined(__SSE2__)
    {
        const __m128 lr = _mm_set1_ps(loR), hr = _mm_set1_ps(hiR);
        const __m128 lg = _mm_set1_ps(loG), hg = _mm_set1_ps(hiG);
        const __m128 lb = _mm_set1_ps(loB), hb = _mm_set1_ps(hiB);
        const __m128 zero = _mm_setzero_ps();
        const __m128 wr = _mm_set1_ps(weights_.r), wg = _mm_set1_ps(weights_.g), wb = _mm_set1_ps(weights_.b);
        auto weighted = [&](__m128 dr, __m128 dg, __m128 db) {
            return _mm_add_ps(
                _mm_add_ps(_mm_mul_ps(_mm_mul_ps(wr, dr), dr), _mm_mul_ps(_mm_mul_ps(wg, dg), dg)),
                _mm_mul_ps(_mm_mul_ps(wb, db), db));
        };
        __m128 lowest = _mm_set1_ps(std::numeric_limits<float>::infinity());
        for (int j = 0; j < width; j += 4) {
            const __m128 r = _mm_loadu_ps(sr + j), g = _mm_loadu_ps(sg + j), b = _mm_loadu_ps(sb + j);
            const __m128 nr = _mm_max_ps(_mm_max_ps(_mm_sub_ps(lr, r), _mm_sub_ps(r, hr)), zero);
            const __m128 ng = _mm_max_ps(_mm_max_ps(_mm_sub_ps(lg, g), _mm_sub_ps(g, hg)), zero);
            const __m128 nb = _mm_max_ps(_mm_max_ps(_mm_sub_ps(lb, b), _mm_sub_ps(b, hb)), zero);
            const __m128 fr = _mm_max_ps(_mm_sub_ps(r, lr), _mm_sub_ps(hr, r));
            const __m128 fg = _mm_max_ps(_mm_sub_ps(g, lg), _mm_sub_ps(hg, g));
            const __m128 fb = _mm_max_ps(_mm_sub_ps(b, lb), _mm_sub_ps(hb, b));
            _mm_storeu_ps(nearRow + j, weighted(nr, ng, nb));
            lowest = _mm_min_ps(lowest, weighted(fr, fg, fb));
        }
        lowest = _mm_min_ps(lowest, _mm_shuffle_ps(lowest, lowest, _MM_SHUFFLE(1, 0, 3, 2)));
        lowest = _mm_min_ps(lowest, _mm_shuffle_ps(lowest, lowest, _MM_SHUFFLE(2, 3, 0, 1)));
        bound = _mm_cvtss_f32(lowest);
    }
#else
    far_.resize(static_cast<std::size_t>(width));
    float* const farRow = far_.data();
    for (int j = 0; j < width; ++j) {
        const float r = sr[j], g = sg[j], b = sb[j];
        const float nr = std::max(std::max(loR - r, r - hiR), 0.0f);
        const float ng = std::max(std::max(loG - g, g - hiG), 0.0f);
        const float nb = std::max(std::max(loB - b, b - hiB), 0.0f);
        const float fr = std::max(r - loR, hiR - r);
        const float fg = std::max(g - loG, hiG - g);
        const float fb = std::max(b - loB, hiB - b);
        nearRow[j] = weights_.r * nr * nr + weights_.g * ng * ng + weights_.b * nb * nb;
        farRow[j] = weights_.r * fr * fr + weights_.g * fg * fg + weights_.b * fb * fb;
    }
    bound = farRow[0];
    for (int j = 1; j < width; ++j)
        bound = std::min(bound, farRow[j]);
#endif
    bound = bound * 1.0001f + 1.0f;

    // Room for every entry; each is written, and kept by advancing past it only if it passes.
    const std::size_t start = poolIndex_.size();
    const std::size_t room = start + static_cast<std::size_t>((n + wideLanes - 1) / wideLanes * wideLanes);
    poolIndex_.resize(room);
    poolR_.resize(room);
    poolG_.resize(room);
    poolB_.resize(room);
    sr = top ? r_.data() : poolR_.data() + from; // the pools may have moved
    sg = top ? g_.data() : poolG_.data() + from;
    sb = top ? b_.data() : poolB_.data() + from;
    const std::uint8_t* si = top ? nullptr : poolIndex_.data() + from;
    std::uint8_t* const oi = poolIndex_.data() + start;
    float* const orr = poolR_.data() + start;
    float* const og = poolG_.data() + start;
    float* const ob = poolB_.data() + start;
    std::size_t kept = 0;
    for (int j = 0; j < n; ++j) {
        oi[kept] = si ? si[j] : static_cast<std::uint8_t>(j);
        orr[kept] = sr[j];
        og[kept] = sg[j];
        ob[kept] = sb[j];
        kept += nearRow[j] <= bound ? 1 : 0;
    }
    // Padding that never wins: far from every colour, finite.
    const std::size_t padded = (kept + wideLanes - 1) / wideLanes * wideLanes;
    for (std::size_t j = kept; j < padded; ++j) {
        oi[j] = 0;
        orr[j] = farAway;
        og[j] = farAway;
        ob[j] = farAway;
    }
    poolIndex_.resize(start + padded);
    poolR_.resize(start + padded);
    poolG_.resize(start + padded);
    poolB_.resize(start + padded);
    Level& built = levels_[level];
    built.start[static_cast<std::size_t>(cell)] = static_cast<std::int32_t>(start);
    built.count[static_cast<std::size_t>(cell)] = static_cast<std::uint16_t>(kept);
}

std::pair<int, float> PaletteSearch::nearest(float r, float g, float b)
{
    auto distance = [&](int j) {
        const float dr = r - r_[j];
        const float dg = g - g_[j];
        const float db = b - b_[j];
        return weights_.r * dr * dr + weights_.g * dg * dg + weights_.b * db * db;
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
    const Level& grid = levels_[0];
    const int cellBits = grid.cellBits, axisBits = grid.axisBits;
    const int top = (1 << axisBits) - 1;
    auto axis = [&](float v) { return std::clamp(static_cast<int>(v) >> cellBits, 0, top); };
    const int cell = axis(r) << (2 * axisBits) | axis(g) << axisBits | axis(b);
    const std::size_t start = cellList(0, cell);
    const int count = grid.count[static_cast<std::size_t>(cell)];
    // A cell always holds its nearest colour, so there is at least one candidate (one run).
    const int padded = (count + lanes - 1) / lanes * lanes;
    const float *pr = poolR_.data() + start, *pg = poolG_.data() + start, *pb = poolB_.data() + start;
    // Same expression, same order as colorDistance, so that the lanes round exactly as scalar
    // code does. The first candidate at the smallest distance is the one the scan keeps: the
    // candidates ascend by index.
    alignas(32) float d[256];
    int best = 0;
#if defined(VELKO_WIDE_SCAN)
    if (wideScanWorks && count > lanes) {
        const int wide = (count + wideLanes - 1) / wideLanes * wideLanes;
        best = wideScan(pr, pg, pb, wide, r, g, b, weights_, d);
        return {poolIndex_[start + static_cast<std::size_t>(best)], d[best]};
    }
#endif
#if defined(__SSE2__)
    const __m128 qr = _mm_set1_ps(r), qg = _mm_set1_ps(g), qb = _mm_set1_ps(b);
    const __m128 wr = _mm_set1_ps(weights_.r), wg = _mm_set1_ps(weights_.g), wb = _mm_set1_ps(weights_.b);
    __m128 lowest = _mm_set1_ps(std::numeric_limits<float>::infinity());
    for (int j = 0; j < padded; j += 4) {
        const __m128 dr = _mm_sub_ps(qr, _mm_loadu_ps(pr + j));
        const __m128 dg = _mm_sub_ps(qg, _mm_loadu_ps(pg + j));
        const __m128 db = _mm_sub_ps(qb, _mm_loadu_ps(pb + j));
        const __m128 v =
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_mul_ps(wr, dr), dr), _mm_mul_ps(_mm_mul_ps(wg, dg), dg)),
                       _mm_mul_ps(_mm_mul_ps(wb, db), db));
        _mm_store_ps(d + j, v);
        lowest = _mm_min_ps(lowest, v);
    }
    lowest = _mm_min_ps(lowest, _mm_shuffle_ps(lowest, lowest, _MM_SHUFFLE(1, 0, 3, 2)));
    lowest = _mm_min_ps(lowest, _mm_shuffle_ps(lowest, lowest, _MM_SHUFFLE(2, 3, 0, 1)));
    for (int j = 0; j < padded; j += 4) {
        const int hits = _mm_movemask_ps(_mm_cmpeq_ps(_mm_load_ps(d + j), lowest));
        if (hits != 0) {
            best = j + __builtin_ctz(static_cast<unsigned>(hits));
            break;
        }
    } // none only for a NaN query, which the scan answers with its first entry
#else
    for (int j = 0; j < padded; ++j) {
        const float dr = r - pr[j];
        const float dg = g - pg[j];
        const float db = b - pb[j];
        d[j] = weights_.r * dr * dr + weights_.g * dg * dg + weights_.b * db * db;
    }
    for (int j = 1; j < count; ++j) {
        if (d[j] < d[best])
            best = j;
    }
#endif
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

std::vector<PaletteColor> palette(const ColorHistogram& histogram, int maxColors, float tolerance,
                                  ColorWeights weights)
{
    return palette(histogram, maxColors, tolerance, weights, PaletteRules{});
}

std::vector<PaletteColor> palette(const ColorHistogram& histogram, int maxColors, float tolerance,
                                  ColorWeights weights, PaletteRules rules)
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

    // Room for outlying colours only where the cut would have to merge bins, and where they
    // leave most of the palette to it.
    const int outliers =
        n > static_cast<std::size_t>(k) && rules.outlyingColors > 0 && 2 * rules.outlyingColors < k
            ? rules.outlyingColors
            : 0;
    // Sorting reorders the entries; the direct palette keeps bin order.
    std::vector<Entry> sorted = entries;
    const std::vector<Box> boxes = medianCut(sorted, std::min(k, static_cast<int>(n)) - outliers, tolerance,
                                             weights, n <= rules.leastErrorBins);
    if (boxes.size() == n)
        return direct(); // every bin its own colour: nothing to merge or refine
    std::vector<PaletteColor> result = boxColors(sorted, boxes);
    // Refinement costs a search per entry per pass, so fewer passes for the largest histograms.
    // Passes pay: on a film at quality 0.8, 16, 8 or 4 of them instead of 4, 2 or 1 took its
    // butteraugli distance from 7.90 to 7.51 and 1 % off its bytes; 16 instead of 8 for up to
    // 40000 entries from 7.44 to 7.21 and 0.2 % off, for 1.9 times the refinement's time.
    refine(sorted, result, weights, n <= 40000 ? 16 : 8);
    // A cut the tolerance ended early already holds every bin within the tolerance.
    if (outliers > 0 && static_cast<int>(boxes.size()) == k - outliers)
        addOutliers(sorted, result, weights, outliers, static_cast<float>(rules.outlyingMinCount));
    return result;
}

} // namespace Quantizer

} // namespace VelkoCore
