// "input.json" comes from a bundle anyone may have edited: the decoder may refuse it, never crash;
// what it accepts must save and read back to itself, and everything an export does with the
// tracks (the drawn cursor path, sampling it, the activity times and the idle-trimmed timeline)
// must run on it without a fault.
#include "Model/InputTracksJSON.h"
#include "Timeline/Timeline.h"

#include <cstdlib>

using namespace VelkoCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    InputTracks tracks;
    try {
        tracks = decodeInputTracks(text);
    } catch (const Error&) {
        return 0;
    }
    std::string saved;
    try {
        saved = encodeInputTracks(tracks);
    } catch (const Error&) {
        std::abort(); // whatever reads must write
    }
    if (!(decodeInputTracks(saved) == tracks))
        std::abort();

    for (double strength : {0.0, 0.5, 1.0}) {
        const std::vector<CursorSample> drawn = tracks.drawnCursor(strength);
        tracks.smoothedCursor(strength);
        for (const ClickEvent& click : tracks.clicks)
            InputTracks::sample(drawn, click.t);
        for (double t : {-1.0, 0.0, 0.5, 1.0, 5.0, 1e9})
            InputTracks::sample(drawn, t);
    }
    const std::vector<double> activity = tracks.activityTimes();
    EditState edits;
    edits.idleTrim = true;
    const std::vector<double> frameTimes{0, 0.5, 1, 2, 9.5};
    try {
        Timeline::frames(10, frameTimes, activity, edits, 10);
    } catch (const TimelineError&) {
    }
    return 0;
}
