// Animated PNG, written chunk by chunk over zlib. Our own writer rather than FFmpeg's apng muxer:
// the delay of each frame is a fraction we choose (FFmpeg derives it from packet durations in a
// stream time base), the loop count goes straight into acTL, and frames after the first carry
// only the rectangle that changed, which is most of the saving on screen recordings.
#include "MovieWriters.h"

#include "Export/ExportError.h"
#include "Model/Error.h"
#include "Storage/AsideFile.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace VelkoCore::Exporter {

namespace {

// Ends a deflate stream that deflateInit2 set up, whichever way the compressing leaves.
struct DeflateEnd {
    void operator()(z_stream* stream) const { deflateEnd(stream); }
};

constexpr std::array<std::uint8_t, 8> pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Compressed image data is cut into chunks of this size as it comes out of zlib.
constexpr std::size_t dataChunkSize = 1 << 18;

enum : std::uint8_t { disposeNone = 0 };
enum : std::uint8_t { blendSource = 0, blendOver = 1 };

void put32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Straight alpha for the file: PNG stores unassociated colour. Fully transparent pixels become
// all zero so that they compress and compare alike.
void unpremultiply(std::span<const std::uint8_t> source, std::vector<std::uint8_t>& out)
{
    out.resize(source.size());
    for (std::size_t i = 0; i + 3 < source.size(); i += 4) {
        const unsigned a = source[i + 3];
        if (a == 255) {
            std::memcpy(&out[i], &source[i], 4);
        } else if (a == 0) {
            std::memset(&out[i], 0, 4);
        } else {
            for (int c = 0; c < 3; ++c)
                out[i + c] = static_cast<std::uint8_t>(std::min(255u, (source[i + c] * 255u + a / 2) / a));
            out[i + 3] = static_cast<std::uint8_t>(a);
        }
    }
}

// The bounding rectangle of the pixels that differ; empty when none do.
Rect changedRect(const std::vector<std::uint8_t>& previous, const std::vector<std::uint8_t>& current,
                 int width, int height)
{
    auto pixel = [&](const std::vector<std::uint8_t>& image, int x, int y) {
        std::uint32_t value;
        std::memcpy(&value, &image[(static_cast<std::size_t>(y) * width + x) * 4], 4);
        return value;
    };
    auto rowDiffers = [&](int y) {
        const std::size_t offset = static_cast<std::size_t>(y) * width * 4;
        return std::memcmp(&previous[offset], &current[offset], static_cast<std::size_t>(width) * 4) != 0;
    };
    int top = 0;
    while (top < height && !rowDiffers(top))
        ++top;
    if (top == height)
        return {};
    int bottom = height - 1;
    while (!rowDiffers(bottom))
        --bottom;
    int left = width, right = -1;
    for (int y = top; y <= bottom; ++y) {
        for (int x = 0; x < left; ++x)
            if (pixel(previous, x, y) != pixel(current, x, y)) {
                left = x;
                break;
            }
        for (int x = width - 1; x > right; --x)
            if (pixel(previous, x, y) != pixel(current, x, y)) {
                right = x;
                break;
            }
    }
    return {left, top, right - left + 1, bottom - top + 1};
}

class APNGEncoder {
public:
    APNGEncoder(AsideFile& file, int width, int height) : file_(file), width_(width), height_(height) {}

    void writeHeader(std::uint32_t frameCount, std::uint32_t plays)
    {
        file_.write(pngSignature);
        std::vector<std::uint8_t> ihdr;
        put32(ihdr, static_cast<std::uint32_t>(width_));
        put32(ihdr, static_cast<std::uint32_t>(height_));
        ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0}); // 8-bit RGBA, deflate, adaptive filters, no interlace
        writeChunk("IHDR", ihdr);
        writeChunk("sRGB", {0}); // the compositor's colours are sRGB; perceptual intent
        std::vector<std::uint8_t> actl;
        put32(actl, frameCount);
        put32(actl, plays);
        writeChunk("acTL", actl);
    }

    // `current` is the whole frame in straight alpha.
    void writeFrame(const std::vector<std::uint8_t>& current, APNGDelay delay)
    {
        Rect rect{0, 0, width_, height_};
        std::uint8_t blend = blendSource;
        const bool first = previous_.empty();
        if (!first) {
            rect = changedRect(previous_, current, width_, height_);
            if (rect.width == 0)
                rect = {0, 0, 1, 1}; // an unchanged frame still needs one pixel of data
            else if (opaque(current, rect))
                blend = blendOver; // unchanged pixels can then be sent transparent
        }

        std::vector<std::uint8_t> fctl;
        put32(fctl, sequence_++);
        put32(fctl, static_cast<std::uint32_t>(rect.width));
        put32(fctl, static_cast<std::uint32_t>(rect.height));
        put32(fctl, static_cast<std::uint32_t>(rect.x));
        put32(fctl, static_cast<std::uint32_t>(rect.y));
        put16(fctl, delay.numerator);
        put16(fctl, delay.denominator);
        fctl.push_back(disposeNone);
        fctl.push_back(blend);
        writeChunk("fcTL", fctl);

        writeImageData(current, rect, blend == blendOver, first);
        previous_ = current;
    }

    void writeEnd() { writeChunk("IEND", {}); }

private:
    bool opaque(const std::vector<std::uint8_t>& image, Rect rect) const
    {
        for (int y = rect.y; y < rect.y + rect.height; ++y)
            for (int x = rect.x; x < rect.x + rect.width; ++x)
                if (image[(static_cast<std::size_t>(y) * width_ + x) * 4 + 3] != 255)
                    return false;
        return true;
    }

    void writeChunk(std::string_view type, const std::vector<std::uint8_t>& data)
    {
        writeChunk(type, data.data(), data.size());
    }

    void writeChunk(std::string_view type, const std::uint8_t* data, std::size_t size)
    {
        std::vector<std::uint8_t> chunk;
        chunk.reserve(size + 12);
        put32(chunk, static_cast<std::uint32_t>(size));
        chunk.insert(chunk.end(), type.begin(), type.end());
        chunk.insert(chunk.end(), data, data + size);
        uLong crc = crc32(0, chunk.data() + 4, static_cast<uInt>(size + 4));
        put32(chunk, static_cast<std::uint32_t>(crc));
        file_.write(chunk);
    }

    // The first frame is the PNG's own image (IDAT); later ones are fdAT, which carries a
    // sequence number ahead of the data.
    void emitData(const std::uint8_t* data, std::size_t size, bool first)
    {
        if (size == 0)
            return;
        if (first) {
            writeChunk("IDAT", data, size);
            return;
        }
        std::vector<std::uint8_t> fdat;
        fdat.reserve(size + 4);
        put32(fdat, sequence_++);
        fdat.insert(fdat.end(), data, data + size);
        writeChunk("fdAT", fdat);
    }

    // Screen pictures differ in what suits them: flat areas and text often deflate best unfiltered,
    // gradients and photos with the per-row filters. Each frame is compressed both ways and the
    // smaller kept: neither wins on every picture, and a second deflate costs little beside them.
    void writeImageData(const std::vector<std::uint8_t>& current, Rect rect, bool transparentUnchanged,
                        bool first)
    {
        const std::size_t rowBytes = static_cast<std::size_t>(rect.width) * 4;
        const std::size_t total = (rowBytes + 1) * static_cast<std::size_t>(rect.height);
        plain_.resize(total);
        filtered_.resize(total);
        std::vector<std::uint8_t> above(rowBytes, 0), row(rowBytes), out(rowBytes + 1);
        for (int y = rect.y, r = 0; y < rect.y + rect.height; ++y, ++r) {
            const std::size_t offset = (static_cast<std::size_t>(y) * width_ + rect.x) * 4;
            std::memcpy(row.data(), &current[offset], rowBytes);
            if (transparentUnchanged) {
                for (std::size_t i = 0; i < rowBytes; i += 4)
                    if (std::memcmp(&row[i], &previous_[offset + i], 4) == 0)
                        std::memset(&row[i], 0, 4);
            }
            std::uint8_t* plainRow = &plain_[static_cast<std::size_t>(r) * (rowBytes + 1)];
            plainRow[0] = 0;
            std::memcpy(plainRow + 1, row.data(), rowBytes);
            filterRow(row, above, out);
            std::memcpy(&filtered_[static_cast<std::size_t>(r) * (rowBytes + 1)], out.data(), rowBytes + 1);
            std::swap(above, row);
        }
        compress(plain_, compressedPlain_);
        compress(filtered_, compressedFiltered_);
        const std::vector<std::uint8_t>& best =
            compressedPlain_.size() <= compressedFiltered_.size() ? compressedPlain_ : compressedFiltered_;
        for (std::size_t at = 0; at < best.size(); at += dataChunkSize)
            emitData(best.data() + at, std::min(dataChunkSize, best.size() - at), first);
    }

    static void compress(const std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& out)
    {
        z_stream zlib;
        std::memset(&zlib, 0, sizeof zlib);
        if (deflateInit2(&zlib, 6, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
            throw ExportError::writerFailed("APNG 写入失败");
        const std::unique_ptr<z_stream, DeflateEnd> owner(&zlib); // also when the resize throws
        out.resize(deflateBound(&zlib, static_cast<uLong>(in.size())));
        zlib.next_in = const_cast<Bytef*>(in.data());
        zlib.avail_in = static_cast<uInt>(in.size());
        zlib.next_out = out.data();
        zlib.avail_out = static_cast<uInt>(out.size());
        const int result = deflate(&zlib, Z_FINISH);
        out.resize(out.size() - zlib.avail_out);
        if (result != Z_STREAM_END)
            throw ExportError::writerFailed("APNG 写入失败");
    }

    // Tries the five PNG filters on the row and keeps the one whose bytes, read as signed, sum to
    // the least: the usual heuristic, cheap and close to the best on screen content.
    void filterRow(const std::vector<std::uint8_t>& row, const std::vector<std::uint8_t>& above,
                   std::vector<std::uint8_t>& out)
    {
        const std::size_t n = row.size();
        auto& candidates = candidates_;
        std::array<std::uint64_t, 5> cost{};
        for (int f = 0; f < 5; ++f) {
            auto& c = candidates[static_cast<std::size_t>(f)];
            c.resize(n);
            std::uint64_t sum = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const int a = i >= 4 ? row[i - 4] : 0;
                const int b = above[i];
                const int d = i >= 4 ? above[i - 4] : 0;
                int predicted = 0;
                switch (f) {
                case 1:
                    predicted = a;
                    break;
                case 2:
                    predicted = b;
                    break;
                case 3:
                    predicted = (a + b) / 2;
                    break;
                case 4: {
                    const int p = a + b - d;
                    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - d);
                    predicted = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : d);
                    break;
                }
                default:
                    break;
                }
                const auto value = static_cast<std::uint8_t>(row[i] - predicted);
                c[i] = value;
                sum +=
                    static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(value))));
            }
            cost[static_cast<std::size_t>(f)] = sum;
        }
        const auto best = static_cast<std::size_t>(std::min_element(cost.begin(), cost.end()) - cost.begin());
        out[0] = static_cast<std::uint8_t>(best);
        std::memcpy(out.data() + 1, candidates[best].data(), n);
    }

    AsideFile& file_;
    int width_;
    int height_;
    std::uint32_t sequence_ = 0;
    std::vector<std::uint8_t> previous_;
    std::array<std::vector<std::uint8_t>, 5> candidates_; // filtered rows, reused across rows
    std::vector<std::uint8_t> plain_, filtered_, compressedPlain_, compressedFiltered_;
};

} // namespace

APNGDelay apngDelay(double seconds)
{
    constexpr std::int64_t limit = std::numeric_limits<std::uint16_t>::max();
    if (!(seconds > 0))
        return {0, 1};
    if (seconds >= static_cast<double>(limit))
        return {static_cast<std::uint16_t>(limit), 1};
    // Best rational approximation by continued fractions, with the denominator bounded so that
    // the numerator fits as well.
    const std::int64_t maxDenominator =
        std::min<std::int64_t>(limit, static_cast<std::int64_t>(limit / seconds));
    std::int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double x = seconds;
    bool exact = false;
    for (int step = 0; step < 64; ++step) {
        const double whole = std::floor(x);
        const auto a = static_cast<std::int64_t>(whole);
        const std::int64_t q2 = q0 + a * q1;
        if (q2 > maxDenominator)
            break;
        const std::int64_t p2 = p0 + a * p1;
        p0 = p1, q0 = q1, p1 = p2, q1 = q2;
        const double fraction = x - whole;
        // A double carries about 16 digits; past that the expansion describes rounding noise.
        if (fraction < 1e-9 ||
            std::abs(static_cast<double>(p1) / static_cast<double>(q1) - seconds) < seconds * 1e-12) {
            exact = true;
            break;
        }
        x = 1 / fraction;
    }
    std::int64_t p = p1, q = q1;
    if (!exact && q1 > 0) {
        // The best semiconvergent below the bound may beat the last convergent.
        const std::int64_t k = (maxDenominator - q0) / q1;
        const std::int64_t ps = p0 + k * p1, qs = q0 + k * q1;
        if (qs > 0 && std::abs(static_cast<double>(ps) / static_cast<double>(qs) - seconds) <
                          std::abs(static_cast<double>(p1) / static_cast<double>(q1) - seconds)) {
            p = ps;
            q = qs;
        }
    }
    if (q <= 0)
        return {static_cast<std::uint16_t>(std::clamp<std::int64_t>(std::llround(seconds), 0, limit)), 1};
    return {static_cast<std::uint16_t>(std::clamp<std::int64_t>(p, 0, limit)),
            static_cast<std::uint16_t>(std::clamp<std::int64_t>(q, 1, limit))};
}

std::int64_t writeAPNG(const FrameProvider& frames, std::int64_t loopCount,
                       const std::filesystem::path& destination, const Progress& progress,
                       std::stop_token stop)
{
    const int width = frames.width(), height = frames.height(), count = frames.count();
    if (width < 1 || height < 1 || count < 1)
        throw ExportError::writerFailed("无法创建 APNG");
    const auto plays = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(loopCount, 0, std::numeric_limits<std::int32_t>::max()));

    // Every chunk is written once, in order: a stream destination takes them as they come.
    AsideFile file(destination, AsideFile::Writing::straight);
    APNGEncoder encoder(file, width, height);
    encoder.writeHeader(static_cast<std::uint32_t>(count), plays);
    std::vector<std::uint8_t> scratch, straight;
    const std::size_t frameBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    for (int i = 0; i < count; ++i) {
        checkStop(stop);
        auto rgba = frames.rgba(i, scratch);
        if (rgba.size() < frameBytes)
            throw ExportError::badFrame(i);
        unpremultiply(rgba.first(frameBytes), straight);
        encoder.writeFrame(straight, apngDelay(frames.duration(i)));
        if (progress)
            progress(static_cast<double>(i + 1) / count);
    }
    encoder.writeEnd();
    return file.commit();
}

} // namespace VelkoCore::Exporter
