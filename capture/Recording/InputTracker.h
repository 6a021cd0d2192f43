#pragma once

#include "capture/Recording/CaptureBackend.h"
#include "capture/Recording/RecordingClock.h"

#include "Model/InputTracks.h"
#include "Model/Project.h"
#include "Model/Worker.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace VelkoCapture {

// Follows the cursor (position, buttons, shape) every 16 ms and listens for global presses
// while a recording runs, producing the recording's input tracks and cursor pictures. Its
// timer and event handling run on a thread of its own, which owns all of its state.
class InputTracker {
public:
    // The recorded area in global points; asked about every 96 ms so a moved window is followed.
    using RegionProvider = std::function<VelkoCore::Rect()>;

    struct Result {
        VelkoCore::InputTracks tracks;
        std::map<std::string, std::vector<std::uint8_t>> cursorPNGs; // by shape id
    };

    static constexpr double tickInterval = 0.016;
    // Ticks between two calls of the journal: about a quarter of a second.
    static constexpr std::int64_t journalTicks = 16;

    // Receives, on the tracker's thread, what was tracked since its previous call: the new cursor
    // samples, clicks, keys and shapes, and the PNG of each new shape. Only growing lists: what
    // it was given stays as it was.
    using Journal = std::function<void(const VelkoCore::InputTracks& added,
                                       const std::map<std::string, std::vector<std::uint8_t>>& pictures)>;

    // `backend` defaults to the platform's own.
    InputTracker(std::shared_ptr<RecordingClock> clock, bool recordKeys, RegionProvider regionProvider,
                 std::shared_ptr<CaptureBackend> backend = nullptr);
    ~InputTracker();
    InputTracker(const InputTracker&) = delete;
    InputTracker& operator=(const InputTracker&) = delete;

    // Called about every journalTicks while tracking; set before start().
    void setJournal(Journal journal) { journal_ = std::move(journal); }
    // Installs the global monitors before it returns, then samples on the tracker's thread.
    void start();
    // Ends tracking; returns everything collected (again on a second call). What the tracker's
    // thread threw is thrown here, once.
    Result stop();

private:
    void run(const std::stop_token& stop);
    void tick();
    // Appends a sample unless nothing changed since the last one; `hidden`: the pointer is not
    // over the recorded source.
    void record(double t, double x, double y, int buttons, bool hidden = false);
    void updateShape();
    void handle(const InputEvent& event);
    void writeJournal();
    std::pair<double, double> toRegion(const PointerState& pointer) const;

    std::shared_ptr<RecordingClock> clock_;
    bool recordKeys_;
    RegionProvider regionProvider_;
    std::shared_ptr<CaptureBackend> backend_;
    std::unique_ptr<InputSource> source_;

    // Owned by the tracker's thread while it runs.
    VelkoCore::Rect region_;
    std::int64_t tick_ = 0;
    std::vector<VelkoCore::CursorSample> samples_;
    std::vector<VelkoCore::ClickEvent> clicks_;
    std::vector<VelkoCore::KeyEvent> keys_;
    std::map<std::string, VelkoCore::CursorShape> shapes_;
    std::map<std::string, std::vector<std::uint8_t>> shapePNGs_;
    std::optional<std::string> currentShape_;
    int lastButtons_ = 0;
    double lastSeen_ = 0; // when the cursor was last found unchanged since the last sample
    std::optional<std::uint64_t> lastSignature_;
    std::optional<std::uint64_t> lastSerial_;
    Journal journal_;
    std::size_t journaledSamples_ = 0, journaledClicks_ = 0, journaledKeys_ = 0;
    std::set<std::string> journaledShapes_;

    std::optional<VelkoCore::Worker> worker_; // last: stopped before the state it owns goes
};

// The caption of a key press, or nothing for plain typing: ⌃⌥⇧⌘ in that order, then the
// special key's symbol or the key's text in upper case.
std::optional<std::string> keyCaption(SpecialKey key, const std::string& characters, unsigned modifiers);

// Sorted by time (stable); a click within 0.06 s after the last kept one of the same button
// is the same press seen twice.
std::vector<VelkoCore::ClickEvent> mergeClicks(std::vector<VelkoCore::ClickEvent> clicks);

// 64-bit FNV-1a over the picture and its hot spot; tells pictures apart within a recording.
std::uint64_t cursorSignature(const CursorPicture& picture);

} // namespace VelkoCapture
