#pragma once

#include "capture/Recording/InputTracker.h"
#include "capture/Recording/RecordingClock.h"
#include "capture/Recording/RecordingTypes.h"
#include "capture/Recording/ScreenRecorder.h"

#include "Model/Image.h"
#include "Model/Project.h"
#include "Storage/ProjectBundle.h"
#include "Storage/UniqueFd.h"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace VelkoCapture {

// One recording from the first frame to a finished bundle in the library: the movie, the input
// tracks, the cursor pictures, the project document with a generated title, and the thumbnail its
// thumbnailer makes (the recorder does not render: the caller hands it the exporter's).
// A failed start or finish, or a cancel, removes the half-made bundle. From its creation until
// it is finished the bundle is locked and holds the project as far as known ("recording.json")
// and the input tracks in pieces ("input.journal"), for recoverInterruptedRecordings.
class RecordingSession {
public:
    // Makes the thumbnail of a finished bundle; nothing when it cannot.
    using Thumbnailer = std::function<std::optional<VelkoCore::RGBAImage>(const VelkoCore::ProjectBundle&,
                                                                          const VelkoCore::Project&)>;

    // Creates the bundle; fails with the library's error and then makes nothing.
    RecordingSession(const RecordingTarget& target, const RecordingOptions& options,
                     const VelkoCore::Library& library);
    // A session still recording is cancelled.
    ~RecordingSession();
    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;

    void start();
    void pause() { clock_->pause(); }
    void resume() { clock_->resume(); }
    VelkoCore::Project stop(const VelkoCore::ExportSettings& defaultExport,
                            const VelkoCore::EditState& defaultEdits);
    void cancel();

    const std::optional<CaptureInfo>& info() const { return recorder_->info(); }
    double elapsed() const { return clock_->now(); }
    bool isPaused() const { return clock_->isPaused(); }
    const VelkoCore::ProjectBundle& bundle() const { return bundle_; }
    const ScreenRecorder& recorder() const { return *recorder_; }

    // Called when capturing ends by itself with an error, on the recorder's capture thread
    // (there is no event loop to hop to); the session keeps its state and the caller decides.
    void setOnStreamError(std::function<void(std::exception_ptr)> callback);
    // Sets the thumbnail maker, called once the project is saved; without one there is no thumbnail.
    void setThumbnailer(Thumbnailer thumbnailer) { thumbnailer_ = std::move(thumbnailer); }

private:
    void removeBundle() const;
    // The project as far as it is known, kept in the bundle while recording so that a recording
    // killed meanwhile can be finished by a later run (recoverInterruptedRecordings).
    VelkoCore::Project projectSoFar(const CaptureInfo& info, bool tracked) const;
    void writeNote(const VelkoCore::Project& project) const;
    void journal(const VelkoCore::InputTracks& added,
                 const std::map<std::string, std::vector<std::uint8_t>>& pictures) const;
    // Removes what only a recording in progress keeps and lets other processes at the bundle.
    void release();

    VelkoCore::ProjectBundle bundle_;
    RecordingTarget target_;
    RecordingOptions options_;
    std::shared_ptr<RecordingClock> clock_;
    std::unique_ptr<ScreenRecorder> recorder_;
    std::unique_ptr<InputTracker> tracker_;
    VelkoCore::Date startedAt_;
    Thumbnailer thumbnailer_;
    bool running_ = false;
    VelkoCore::UniqueFd lock_;    // flock(2) on the bundle while it is being recorded
    VelkoCore::UniqueFd journal_; // the input journal, written on the tracker's thread

    std::mutex callbackLock_;
    std::function<void(std::exception_ptr)> onStreamError_;
};

// What a recording in progress keeps in its bundle beside "capture.mov": the project as far as
// known (the project document's form) and the input tracks in pieces, one "input.json" document
// of what was added per line.
inline constexpr const char* recordingNoteFile = "recording.json";
inline constexpr const char* inputJournalFile = "input.journal";

// "MMddjmm" through ICU's pattern generator in the locale (empty: the user's, from LC_ALL,
// LC_TIME or LANG) and the time zone (empty: the local one).
std::string formatTitleDate(VelkoCore::Date date, const std::string& locale = {},
                            const std::string& timeZone = {});

// "全屏 " / "区域 " + the date; a window's application name and title joined by " · ";
// "录制 " + the date for a window with neither.
std::string recordingTitle(const CaptureInfo& info, const std::string& date);

} // namespace VelkoCapture
