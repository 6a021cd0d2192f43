#pragma once

#include "GIF/GIFError.h"
#include "Model/FrameProvider.h"
#include "Model/Progress.h"

#include <cstdint>
#include <functional>
#include <memory>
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

// Number of processors this process may run on (affinity mask), at least 1: an encode runs on at
// most this many tasks.
int activeProcessors();

} // namespace GIFEncoder

} // namespace VelkoCore
