#pragma once

// Not part of the Export module's interface; for its .cpp files and tests. The exporter feeds
// its rendered frames through this for `--format webp`.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace VelkoCore::Exporter {

// One animated WebP, encoded by libwebp's animation encoder as the frames arrive: each frame is
// compressed when it is added (the encoder keeps only the previous canvas), so what is held grows
// with the compressed file, not with the frames.
class WebPAnimation {
public:
    // quality 0…1 maps onto libwebp's lossy quality 0…100; 1 (or more) encodes losslessly.
    // loopCount 0 plays endlessly. Throws ExportError when the encoder cannot be made.
    WebPAnimation(int width, int height, double quality, std::int64_t loopCount);
    ~WebPAnimation();
    WebPAnimation(const WebPAnimation&) = delete;
    WebPAnimation& operator=(const WebPAnimation&) = delete;

    // Appends one frame (premultiplied RGBA, width × height × 4 bytes) shown for `seconds`.
    // Frame starts are kept in whole milliseconds of the running sum, so the delays add up to
    // the total within a millisecond, however many frames there are.
    void add(std::span<const std::uint8_t> rgba, double seconds);
    // The finished file. No frames may be added afterwards.
    std::vector<std::uint8_t> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// libwebp's lossy quality (0…100) for our 0…1, or nothing for lossless.
struct WebPQuality {
    bool lossless = false;
    float quality = 0;
};
WebPQuality webpQuality(double quality);

} // namespace VelkoCore::Exporter
