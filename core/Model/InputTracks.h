#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace VelkoCore {

// Times are recording seconds; positions are points from the top-left of the recorded area.
struct CursorSample {
    double t = 0;
    double x = 0;
    double y = 0;
    std::int64_t b = 0;           // bit 0 primary button, bit 1 secondary button
    std::optional<std::string> c; // shape id

    // Where a sample stands while the cursor is not over the recorded source (it left the
    // window): far enough outside any recording that nothing of the cursor is drawn, also by
    // versions that do not know this mark. Appearing and vanishing are jumps in no time (two
    // samples at one instant), so no cursor glides in from there.
    static constexpr double hiddenPosition = -100000;
    bool hidden() const { return x == hiddenPosition && y == hiddenPosition; }

    friend bool operator==(const CursorSample&, const CursorSample&) = default;
};

struct CursorShape {
    std::string id;
    double width = 0;
    double height = 0;
    double hotX = 0;
    double hotY = 0;

    friend bool operator==(const CursorShape&, const CursorShape&) = default;
};

struct ClickEvent {
    double t = 0;
    double x = 0;
    double y = 0;
    std::int64_t button = 0; // 0 primary, 1 secondary

    friend bool operator==(const ClickEvent&, const ClickEvent&) = default;
};

struct KeyEvent {
    double t = 0;
    std::string text;

    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct InputTracks {
    std::int64_t schemaVersion = 1;
    std::vector<CursorSample> cursor;
    std::vector<CursorShape> shapes;
    std::vector<ClickEvent> clicks;
    std::vector<KeyEvent> keys;

    // The cursor state at time t, interpolated between neighbouring samples.
    static std::optional<CursorSample> sample(std::span<const CursorSample> samples, double t);
    // The recording tracker's sampling period, seconds. It stores a sample only when something
    // changed, so a longer gap between two samples is a rest at the earlier one.
    static constexpr double sampleInterval = 0.016;

    // The cursor track smoothed forward and backward in time, so it does not lag.
    std::vector<CursorSample> smoothedCursor(double strength) const;
    // The path the cursor is drawn along: the track with its rests and presses made explicit
    // (a sample where the cursor was last seen before a move that ends a rest, one at each click
    // the next sample confirms), smoothed like smoothedCursor except that where the cursor rests
    // (the track's end too) or a button changes it stays exactly where it was recorded.
    std::vector<CursorSample> drawnCursor(double strength) const;
    // Instants at which the user visibly did something, ascending.
    std::vector<double> activityTimes() const;

    friend bool operator==(const InputTracks&, const InputTracks&) = default;
};

} // namespace VelkoCore
