#pragma once

#include "GIF/FrameProvider.h"
#include "GIF/GIFError.h"
#include "GIF/Quantizer.h"
#include "Model/Progress.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace VelkoCore {

// How an animation is encoded. All three are the caller's choice; there are no defaults.
struct GIFOptions {
    double quality;     // 0…1, higher is better: palette size and tolerance, change tolerance
    int loopCount;      // written to the looping extension as given; 0 repeats forever
    bool globalPalette; // one palette for the whole animation instead of one per frame

    bool operator==(const GIFOptions&) const = default;
};

namespace GIFEncoder {

// One output frame as planning decided it: provider frame `index`, the bounding rectangle of its
// visible changes, and its display time including the folded frames that followed it unchanged.
struct Plan {
    int index;
    int x, y, w, h;
    double duration;
};

// The cut-out pixels of one planned frame.
struct Patch {
    int x = 0, y = 0, w = 0, h = 0;
    std::vector<std::uint8_t> rgb;     // w × h × 3, every pixel's new colour
    std::vector<std::uint8_t> changed; // w × h, 1 where the pixel changed
    bool hasUnchanged = false;
};

// One frame ready for the file writer.
struct EncodedFrame {
    int x = 0, y = 0, w = 0, h = 0;
    std::optional<std::vector<PaletteColor>> localPalette; // absent with a global palette
    std::optional<int> transparentIndex;                   // the palette size when present
    int minCodeSize = 2;
    std::vector<std::uint8_t> data; // LZW code stream of the index raster
};

// Values derived from the quality setting.
int changeTolerance(double quality);    // per channel; a larger difference is a visible change
int paletteLimit(double quality);       // maxColors for the quantizer, 32…255
float paletteTolerance(double quality); // the quantizer's box tolerance (weighted distance), 0 at 1
float fillLimit(double quality);        // how near an unchanged pixel's colour must be to be coded

// Number of processors this process may run on (affinity mask), at least 1.
int activeProcessors();
// Patches encoded per batch at most (a batch is also bounded by its pixels), and the most
// encodePatch calls running at once: max(2, 2 × processors).
int batchLimit(int processors);

// Maps a patch to palette indices (global palette, or a local one built from its changed pixels):
// each changed pixel to its nearest colour, unchanged pixels transparent except short runs
// between changed ones that the palette matches within fillLimit.
// Pure: safe to call concurrently. A global palette holds 1 to 255 colours.
EncodedFrame encodePatch(const Patch& patch, const std::optional<std::vector<PaletteColor>>& globalPalette,
                         const GIFOptions& options);

// Assembles a GIF89a file: looping extension, disposal "do not dispose" on every frame, delays
// rounded on the cumulative time. `durations` holds one entry per frame, in seconds.
std::vector<std::uint8_t> write(int width, int height, const std::vector<EncodedFrame>& frames,
                                const std::vector<double>& durations,
                                const std::optional<std::vector<PaletteColor>>& globalPalette, int loopCount);

// Receives the file's bytes in order, a block at a time. May throw (a full disk).
using Sink = std::function<void(std::span<const std::uint8_t>)>;

// Encodes the provider's frames as an animated GIF that stores only what visibly changes, handing
// each batch of frames to `sink` as soon as it is encoded: memory holds one batch, however long
// the animation. Reads every frame once to plan, then each planned frame again to cut its patch.
// Progress runs from 0 to exactly 1 and may be called from any thread. Throws GIFError, whatever
// the provider or the sink throws, or CancelledError once `stop` is requested (checked before
// each frame and each batch). The sink may have received part of the file when it throws.
void encode(const FrameProvider& frames, const GIFOptions& options, const Sink& sink,
            const Progress& progress = {}, std::stop_token stop = {});

// The same file as bytes in memory.
std::vector<std::uint8_t> encode(const FrameProvider& frames, const GIFOptions& options,
                                 const Progress& progress = {}, std::stop_token stop = {});

// Encodes frames handed over one at a time, in display order, with local palettes: each frame is
// planned and cut as it arrives, and every batch is encoded (on all tasks, the caller's thread
// among them) and handed to the sink while the caller goes on producing frames. Same bytes as
// encode() over the same frames and options; options.globalPalette must be false, because a
// global palette needs every frame before the first can be encoded.
class Stream {
public:
    // Fails with GIFError::noFrames for an empty size. The header goes to the sink at once.
    Stream(int width, int height, const GIFOptions& options, Sink sink);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // The next frame, at least width × height × 4 bytes (GIFError::badFrame otherwise), shown for
    // `duration` seconds.
    void add(std::span<const std::uint8_t> rgba, double duration);
    // Encodes what is left and writes the trailer. GIFError::noFrames when no frame came.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace GIFEncoder

} // namespace VelkoCore
