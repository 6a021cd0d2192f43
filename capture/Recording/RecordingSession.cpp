#include "capture/Recording/RecordingSession.h"

#include "Model/InputTracksJSON.h"
#include "Model/ProjectJSON.h"
#include "Model/Text.h"
#include "Storage/FileIO.h"
#include "Storage/Leftovers.h"

#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <fcntl.h>

#include <chrono>

namespace VelkoCapture {

using VelkoCore::CaptureSource;
using VelkoCore::Project;

std::string formatTitleDate(VelkoCore::Date date, const std::string& localeID, const std::string& timeZone)
{
    const std::string id = localeID.empty() ? VelkoCore::userTimeLocale() : localeID;
    const icu::Locale locale = id.empty() ? icu::Locale::getDefault() : icu::Locale(id.c_str());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status))
        return {};
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString("MMddjmm"), status);
    icu::SimpleDateFormat format(pattern, locale, status);
    if (U_FAILURE(status))
        return {};
    if (!timeZone.empty())
        format.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    icu::UnicodeString text;
    format.format(UDate(ms), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string recordingTitle(const CaptureInfo& info, const std::string& date)
{
    std::string title;
    switch (info.kind) {
    case CaptureSource::Kind::display:
        title = "全屏 " + date;
        break;
    case CaptureSource::Kind::region:
        title = "区域 " + date;
        break;
    default:
        for (const auto& part : {info.appName, info.windowTitle}) {
            if (!part || part->empty())
                continue;
            if (!title.empty())
                title += " · ";
            title += *part;
        }
        break;
    }
    return title.empty() ? "录制 " + date : title;
}

RecordingSession::RecordingSession(const RecordingTarget& target, const RecordingOptions& options,
                                   const VelkoCore::Library& library)
    : bundle_(library.newBundle(VelkoCore::Uuid::random())), target_(target), options_(options),
      clock_(std::make_shared<RecordingClock>()), recorder_(std::make_unique<ScreenRecorder>(clock_)),
      startedAt_(std::chrono::system_clock::now())
{
    // Locked before anything else is written into it, so that no other run takes the bundle for
    // an abandoned one.
    lock_.reset(::open(bundle_.url().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (lock_)
        VelkoCore::Leftovers::holdOwnerLock(lock_.get());
    CaptureInfo planned;
    planned.kind = std::visit(
        [](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            return std::is_same_v<T, RecordingTarget::Region>   ? CaptureSource::Kind::region
                   : std::is_same_v<T, RecordingTarget::Window> ? CaptureSource::Kind::window
                                                                : CaptureSource::Kind::display;
        },
        target.value);
    writeNote(projectSoFar(planned, false));
    recorder_->onStreamError = [this](std::exception_ptr error) {
        std::function<void(std::exception_ptr)> callback;
        {
            std::lock_guard guard(callbackLock_);
            callback = onStreamError_;
        }
        if (callback)
            callback(std::move(error));
    };
}

RecordingSession::~RecordingSession()
{
    if (running_)
        cancel();
    recorder_.reset(); // joins the capture thread before the callback's state goes away
}

void RecordingSession::setOnStreamError(std::function<void(std::exception_ptr)> callback)
{
    std::lock_guard guard(callbackLock_);
    onStreamError_ = std::move(callback);
}

void RecordingSession::removeBundle() const
{
    std::error_code ignored;
    std::filesystem::remove_all(bundle_.url(), ignored);
}

void RecordingSession::start()
{
    startedAt_ = std::chrono::system_clock::now();
    try {
        recorder_->start(target_, options_, bundle_.captureURL());
    } catch (...) {
        recorder_->cancel();
        removeBundle();
        release();
        throw;
    }
    running_ = true;
    const std::optional<CaptureInfo>& info = recorder_->info();
    // Where the cursor only comes drawn into the picture (a portal without cursor metadata),
    // there is no cursor track to record. Keys need the tracker even without the cursor.
    const bool tracked =
        (options_.trackCursor || options_.recordKeys) && info && recorder_->backend()->features().cursorTrack;
    if (info)
        writeNote(projectSoFar(*info, tracked));
    if (tracked) {
        InputTracker::RegionProvider region;
        if (info->windowID) {
            // The tracked area follows the window when it moves.
            region = [backend = recorder_->backend(), id = *info->windowID, fallback = info->rect] {
                const std::optional<WindowInfo> window = backend->window(id);
                return window ? window->frame : fallback;
            };
        } else {
            region = [rect = info->rect] { return rect; };
        }
        tracker_ = std::make_unique<InputTracker>(clock_, options_.recordKeys, std::move(region),
                                                  recorder_->backend());
        journal_.reset(::open((bundle_.url() / inputJournalFile).c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (journal_)
            tracker_->setJournal([this](const VelkoCore::InputTracks& added, const auto& pictures) {
                journal(added, pictures);
            });
        tracker_->start();
    }
}

VelkoCore::Project RecordingSession::stop(const VelkoCore::ExportSettings& defaultExport,
                                          const VelkoCore::EditState& defaultEdits)
{
    std::optional<InputTracker::Result> tracked;
    if (tracker_) {
        try {
            tracked = tracker_->stop();
        } catch (...) {
            // The tracker's thread failed: the recording fails as a failing recorder's does.
            cancel();
            throw;
        }
        tracker_.reset();
    }
    running_ = false;
    journal_.reset();
    double duration = 0;
    try {
        duration = recorder_->stop();
    } catch (...) {
        removeBundle();
        release();
        throw;
    }
    // The recorder has stopped: a bundle that cannot be completed goes, rather than stay half-written.
    Project project;
    try {
        const std::optional<CaptureInfo>& info = recorder_->info();
        if (!info)
            throw RecorderError::noFrames();
        if (tracked && !options_.trackCursor) {
            // Tracked for the keys alone: the cursor is drawn into the picture, so its track,
            // shapes and clicks would only duplicate it.
            tracked->tracks.cursor.clear();
            tracked->tracks.shapes.clear();
            tracked->tracks.clicks.clear();
            tracked->cursorPNGs.clear();
        }
        if (tracked) {
            bundle_.save(tracked->tracks);
            for (const auto& [id, png] : tracked->cursorPNGs)
                bundle_.saveCursorImage(id, png);
        }

        project = projectSoFar(*info, tracked.has_value());
        project.duration = duration;
        project.hasKeyTrack = tracked && !tracked->tracks.keys.empty();
        project.edits = defaultEdits;
        project.exportSettings = defaultExport;
        bundle_.save(project);
    } catch (...) {
        removeBundle();
        release();
        throw;
    }
    release();

    try {
        if (std::optional<VelkoCore::RGBAImage> thumbnail =
                thumbnailer_ ? thumbnailer_(bundle_, project) : std::nullopt)
            bundle_.saveThumbnail(*thumbnail);
    } catch (const std::exception&) {
        // Best effort: a recording without a thumbnail is still complete.
    }
    return project;
}

void RecordingSession::cancel()
{
    if (tracker_) {
        try {
            tracker_->stop();
        } catch (...) {
            // Cancelled anyway: what the tracker's thread threw changes nothing.
        }
        tracker_.reset();
    }
    journal_.reset();
    running_ = false;
    recorder_->cancel();
    removeBundle();
    release();
}

Project RecordingSession::projectSoFar(const CaptureInfo& info, bool tracked) const
{
    Project project;
    project.id = VelkoCore::Uuid::parse(bundle_.url().stem().string()).value_or(VelkoCore::Uuid::random());
    project.title = recordingTitle(info, formatTitleDate(startedAt_));
    project.createdAt = startedAt_;
    project.pixelWidth = info.pixelWidth;
    project.pixelHeight = info.pixelHeight;
    project.source.kind = info.kind;
    project.source.rect = info.rect;
    project.source.scale = info.scale;
    project.source.displayID = info.displayID;
    project.source.windowTitle = info.windowTitle;
    project.source.appName = info.appName;
    project.hasCursorTrack = tracked && options_.trackCursor;
    return project;
}

void RecordingSession::writeNote(const Project& project) const
{
    try {
        VelkoCore::writeFileAtomically(bundle_.url() / recordingNoteFile, VelkoCore::encodeProject(project));
    } catch (const std::exception&) {
        // Best effort: the note only matters if the recording never finishes.
    }
}

void RecordingSession::journal(const VelkoCore::InputTracks& added,
                               const std::map<std::string, std::vector<std::uint8_t>>& pictures) const
{
    VelkoCore::InputTracks piece = added;
    if (!options_.trackCursor) { // tracked for the keys alone, as stop() keeps it
        piece.cursor.clear();
        piece.shapes.clear();
        piece.clicks.clear();
    } else {
        for (const auto& [id, png] : pictures) {
            try {
                bundle_.saveCursorImage(id, png);
            } catch (const std::exception&) {
                // Best effort, as the journal is: stop() writes the pictures again.
            }
        }
    }
    if (piece.cursor.empty() && piece.shapes.empty() && piece.clicks.empty() && piece.keys.empty())
        return;
    const std::string line = VelkoCore::encodeInputTracks(piece) + "\n";
    // Best effort too: a line cut short is left out when the journal is read back, and stop()
    // writes the whole tracks anyway.
    if (!VelkoCore::writeAll(journal_.get(),
                             std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())))
        return;
}

void RecordingSession::release()
{
    std::error_code ignored;
    std::filesystem::remove(bundle_.url() / recordingNoteFile, ignored);
    std::filesystem::remove(bundle_.url() / inputJournalFile, ignored);
    lock_.reset();
}

} // namespace VelkoCapture
