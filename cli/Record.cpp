// The `record` flow: check that the screen can be captured, read the options, record for the
// given time, save the recording with the line's export options and export it.
#include "CLIError.h"
#include "Commands.h"
#include "ExportRunner.h"
#include "Interrupt.h"
#include "Options.h"
#include "Output.h"
#include "Preflight.h"
#include "RecordingStatus.h"
#include "StopKeys.h"

#include "capture/Portal/WaylandSession.h"
#include "capture/Recording/CaptureBackend.h"
#include "capture/Recording/RecordingSession.h"
#include "capture/Recording/ScreenRecorder.h"

#include "Export/Previews.h"
#include "Storage/AsideFile.h"
#include "Storage/Leftovers.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace VelkoCLI {

namespace {

using namespace VelkoCapture;

// How the capture ended by itself, told from the recorder's capture thread.
struct StreamEnd {
    std::mutex lock;
    std::exception_ptr error; // set once the capture has ended
};

// The line that says why the recording is shorter than asked.
std::string endedLine(const std::exception_ptr& error, const CaptureInfo& info, double duration)
{
    std::string why;
    try {
        std::rethrow_exception(error);
    } catch (const RecorderError& e) {
        if (e.kind() == RecorderError::Kind::targetNotFound)
            why = info.kind == VelkoCore::CaptureSource::Kind::window ? "录制的窗口已关闭"
                                                                      : "录制的屏幕已不可用";
        else
            why = e.message();
    } catch (const VelkoCore::Error& e) {
        why = e.message();
    } catch (const std::exception& e) {
        why = e.what();
    }
    char at[64];
    std::snprintf(at, sizeof at, "，录制在 %.1f 秒处结束\n", duration);
    return "● " + why + at;
}

bool environmentNames(const char* variable)
{
    const char* value = std::getenv(variable);
    return value && *value;
}

// On Wayland the user picks the monitor or the window in the portal's dialog here, so the
// options are checked first and a refusal leaves nothing behind. A window has no number there:
// any --window value (the README suggests `pick`) asks for a window.
RecordingTarget chooseTarget(const Args& args, CaptureBackend& backend, bool cursorInVideo,
                             std::stop_token stop)
{
    if (const std::string* region = args.value("region")) {
        const bool pick = *region == "pick";
        const VelkoCore::Rect typed = pick ? VelkoCore::Rect() : parseRegion(*region);
        backend.selectSource(SourceKind::monitor, cursorInVideo, stop);
        const VelkoCore::Rect rect =
            pick ? backend.pickRegion(stop,
                                      [] {
                                          std::fputs("● 拖出要录制的区域（Esc 或右键取消）\n", stderr);
                                          std::fflush(stderr);
                                      })
                 : typed;
        const std::vector<DisplayInfo> displays = backend.displays();
        return RecordingTarget::region(displayForRegion(displays, rect), rect);
    }
    if (const std::string* window = args.value("window")) {
        std::uint32_t id = 0;
        if (backend.windowsByNumber() && *window == "pick") {
            const std::optional<std::uint32_t> picked = backend.pickWindow(stop, [] {
                std::fputs("● 点击要录制的窗口（Esc 或右键取消）\n", stderr);
                std::fflush(stderr);
            });
            id = picked.value_or(0);
        } else if (backend.windowsByNumber()) {
            id = parseWindowNumber(*window);
        }
        backend.selectSource(SourceKind::window, cursorInVideo, stop);
        return RecordingTarget::window(id);
    }
    backend.selectSource(SourceKind::monitor, cursorInVideo, stop);
    return RecordingTarget::display(mainDisplayID(backend.displays()));
}

// What the recording cannot observe, said once when it starts.
void printNotice(const CaptureBackend& backend, const RecordingOptions& options)
{
    const BackendFeatures features = backend.features();
    if (!options.trackCursor || features.clicksAndKeys)
        return;
    std::fputs(features.cursorTrack
                   ? "● Wayland 会话：只记录光标，不记录点击和按键\n"
                   : "● Wayland 会话：门户不提供光标数据，光标画在画面里，不记录点击和按键\n",
               stderr);
    std::fflush(stderr);
}

std::chrono::steady_clock::duration span(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

// Lets the recording run until its length is reached, a signal arrives (`signal`), the capture
// ends by itself (`sourceGone`) or, for an
// open-ended one, Enter or q is typed. On a terminal the status line is redrawn at every whole
// second of the recording's clock and ended before this returns; elsewhere the start notice is
// the only text.
void recordUntilEnd(const RecordingSession& session, RecordingEnd end, const CaptureBackend& backend,
                    const RecordingOptions& options, std::stop_token signal, std::stop_token sourceGone)
{
    std::stop_source finished;
    std::stop_callback forward(signal, [&finished] { finished.request_stop(); });
    std::stop_callback forwardEnd(sourceGone, [&finished] { finished.request_stop(); });
    std::optional<StopKeys> keys;
    if (end.untilStopped) {
        keys.emplace(finished);
        end.stopKeys = keys->watching();
    }
    const bool live = terminalOnError();
    if (!live) {
        std::fputs(startNotice(end).c_str(), stderr);
        std::fflush(stderr);
    }
    printNotice(backend, options);

    using Clock = std::chrono::steady_clock;
    const bool limited = end.limit.has_value();
    const Clock::time_point deadline = Clock::now() + span(limited ? std::fmax(*end.limit, 0) : 0);
    StatusLine line;
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock guard(lock);
    const std::stop_token stop = finished.get_token();
    while (!stop.stop_requested()) {
        const Clock::time_point now = Clock::now();
        if (limited && now >= deadline)
            break;
        if (!live) {
            if (limited)
                wake.wait_until(guard, stop, deadline, [] { return false; });
            else
                wake.wait(guard, stop, [] { return false; });
            continue;
        }
        const double elapsed = session.elapsed();
        line.show(statusText(end, elapsed));
        Clock::time_point next = now + span(std::floor(elapsed) + 1 - elapsed);
        if (limited && deadline < next)
            next = deadline;
        wake.wait_until(guard, stop, next, [] { return false; });
    }
    line.end();
}

} // namespace

void runRecordCommand(const Args& args, const std::filesystem::path& workingDirectory)
{
    // A Wayland compositor delivers no global key events to ordinary clients; refusing first
    // spares the user a screen-sharing dialog for a recording that could not hold the keys.
    const bool keys = args.flag("keys");
    if (keys && isWaylandSession())
        throw CLIError("Wayland 会话里无法记录按键：--keys 只能在 X11 会话中使用");

    // With neither an X display nor a Wayland session there is nothing to record, and nothing
    // the user could allow: say what is missing.
    if (!environmentNames("DISPLAY") && !isWaylandSession())
        throw CLIError("找不到可录制的屏幕：没有设置 DISPLAY，也没有 Wayland 会话");
    // On X11 the window-server connection and the permission are one: a display that opens.
    std::shared_ptr<CaptureBackend> backend = openCaptureBackend();
    if (!backend)
        throw CLIError("没有屏幕录制权限：请在「系统设置 › 隐私与安全性 › 屏幕与系统录音」里允许当前终端");
    // An XWayland display records through the portal too, found only once the backend is open.
    if (keys && !backend->features().clicksAndKeys)
        throw CLIError("Wayland 会话里无法记录按键：--keys 只能在 X11 会话中使用");

    const double duration = recordDuration(args);
    const bool untilStopped = args.flag("until-stopped");
    const double delay = recordDelay(args);
    // Before recording, and before the portal's dialog: a recording whose export cannot be
    // written would be found out only after the whole wait. The file's name comes from the
    // recording, so without -o the folder is named.
    if (const std::string* o = args.value("o"))
        requireOutputFolder(outputLocation(*o));
    else
        requireWritableFolder(workingDirectory, workingDirectory);
    requireTemporaryFolder();

    RecordingOptions options;
    options.fps = 30;
    options.trackCursor = !args.flag("no-cursor");
    options.recordKeys = keys;
    // A signal while the portal's dialog is open ends the request and its session; nothing is
    // made yet, so the command just fails as cancelled.
    std::optional<InterruptScope> choosing(std::in_place);
    backend->onDialog = [] {
        std::fputs("● 请在弹出的对话框里选择要录制的屏幕或窗口…\n", stderr);
        std::fflush(stderr);
    };
    const RecordingTarget target = chooseTarget(args, *backend, !options.trackCursor, choosing->token());
    // Time to bring the window forward; a signal now cancels before anything is made.
    countdown(delay, choosing->token());
    VelkoCore::checkStop(choosing->token());
    options.excludeNotifications = true;

    VelkoCore::Library library(VelkoCore::Library::defaultRoot());
    VelkoCore::Leftovers::sweepScratchLibraries(library);
    recoverInterruptedRecordings(library);
    RecordingSession session(target, options, library);
    session.setThumbnailer(VelkoCore::Exporter::bundleThumbnail);
    // The capture ends by itself when its source goes (the recorded window closed): the
    // recording ends there and is kept.
    auto streamEnd = std::make_shared<StreamEnd>();
    std::stop_source streamEnded;
    session.setOnStreamError([streamEnd, streamEnded](std::exception_ptr error) mutable {
        {
            std::lock_guard guard(streamEnd->lock);
            streamEnd->error = std::move(error);
        }
        streamEnded.request_stop();
    });
    // The first SIGINT or SIGTERM ends the recording early; it is then saved and exported as
    // usual, so nothing recorded is lost and no half-written movie is left behind.
    std::optional<InterruptScope> recording(std::in_place);
    choosing.reset();
    session.start();
    RecordingEnd end;
    end.untilStopped = untilStopped;
    // An open-ended recording has a limit only when a length is given with it.
    if (!untilStopped || args.value("duration"))
        end.limit = duration;
    end.recordKeys = keys;
    recordUntilEnd(session, end, *backend, options, recording->token(), streamEnded.get_token());
    // From here a signal cancels the export; the recording is finished and saved regardless.
    // The new scope opens before the old one closes, so no signal finds the process unguarded.
    InterruptScope finishing;
    recording.reset();
    VelkoCore::Project project = session.stop(VelkoCore::ExportSettings(), VelkoCore::EditState());
    std::exception_ptr ended;
    {
        std::lock_guard guard(streamEnd->lock);
        ended = streamEnd->error;
    }
    if (ended && session.info()) {
        std::fputs(endedLine(ended, *session.info(), project.duration).c_str(), stderr);
        std::fflush(stderr);
    }
    project = patch(args, project).apply(project);
    session.bundle().save(project);
    const std::filesystem::path destination = outputPath(args, project, workingDirectory);
    // With -o - standard output carries the file alone; the id goes beside the result line.
    const std::string idLine = "工程：" + project.id.upperString() + "\n";
    if (VelkoCore::AsideFile::isStandardOutput(destination))
        writeStandardError(idLine);
    else
        writeStandardOutput(idLine);
    if (finishing.interrupted())
        throw VelkoCore::CancelledError();
    runExport(session.bundle(), project, destination);
}

} // namespace VelkoCLI
