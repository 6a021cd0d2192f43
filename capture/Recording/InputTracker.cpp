#include "capture/Recording/InputTracker.h"

#include "Storage/PNG.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace VelkoCapture {

using VelkoCore::ClickEvent;
using VelkoCore::CursorSample;

namespace {

const char* specialCaption(SpecialKey key)
{
    switch (key) {
    case SpecialKey::returnKey:
        return "↩";
    case SpecialKey::tab:
        return "⇥";
    case SpecialKey::escape:
        return "⎋";
    case SpecialKey::backspace:
        return "⌫";
    case SpecialKey::forwardDelete:
        return "⌦";
    case SpecialKey::left:
        return "←";
    case SpecialKey::right:
        return "→";
    case SpecialKey::up:
        return "↑";
    case SpecialKey::down:
        return "↓";
    case SpecialKey::space:
        return "空格";
    case SpecialKey::home:
        return "↖";
    case SpecialKey::end:
        return "↘";
    case SpecialKey::pageUp:
        return "⇞";
    case SpecialKey::pageDown:
        return "⇟";
    case SpecialKey::none:
        break;
    }
    return nullptr;
}

std::string upper(const std::string& text)
{
    std::string out;
    icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

double roundToTenth(double v)
{
    return std::round(v * 10) / 10;
}

std::string hex(std::uint64_t value)
{
    char text[17];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    return text;
}

VelkoCore::RGBAImage toImage(const CursorPicture& picture)
{
    VelkoCore::RGBAImage image;
    image.width = picture.width;
    image.height = picture.height;
    image.pixels.resize(picture.argb.size() * 4);
    for (std::size_t i = 0; i < picture.argb.size(); ++i) {
        const std::uint32_t p = picture.argb[i];
        image.pixels[i * 4 + 0] = std::uint8_t(p >> 16);
        image.pixels[i * 4 + 1] = std::uint8_t(p >> 8);
        image.pixels[i * 4 + 2] = std::uint8_t(p);
        image.pixels[i * 4 + 3] = std::uint8_t(p >> 24);
    }
    return image;
}

} // namespace

std::optional<std::string> keyCaption(SpecialKey key, const std::string& characters, unsigned modifiers)
{
    const char* special = specialCaption(key);
    const bool shortcut = modifiers & (control | option | command);
    if (!shortcut && (!special || key == SpecialKey::space))
        return std::nullopt;
    std::string caption;
    if (modifiers & control)
        caption += "⌃";
    if (modifiers & option)
        caption += "⌥";
    if (modifiers & shift)
        caption += "⇧";
    if (modifiers & command)
        caption += "⌘";
    const std::string keyPart = special ? std::string(special) : upper(characters);
    if (keyPart.empty())
        return std::nullopt;
    return caption + keyPart;
}

std::vector<ClickEvent> mergeClicks(std::vector<ClickEvent> clicks)
{
    std::stable_sort(clicks.begin(), clicks.end(),
                     [](const ClickEvent& a, const ClickEvent& b) { return a.t < b.t; });
    std::vector<ClickEvent> merged;
    for (const ClickEvent& click : clicks) {
        if (!merged.empty() && merged.back().button == click.button && click.t - merged.back().t < 0.06)
            continue;
        merged.push_back(click);
    }
    return merged;
}

std::uint64_t cursorSignature(const CursorPicture& picture)
{
    std::uint64_t hash = 0xcbf29ce484222325ull;
    auto mix = [&](std::uint32_t word) {
        for (int i = 0; i < 4; ++i) {
            hash ^= (word >> (8 * i)) & 0xFF;
            hash *= 0x100000001b3ull;
        }
    };
    mix(std::uint32_t(picture.width));
    mix(std::uint32_t(picture.height));
    for (std::uint32_t p : picture.argb)
        mix(p);
    mix(std::uint32_t(picture.hotX));
    mix(std::uint32_t(picture.hotY));
    return hash;
}

InputTracker::InputTracker(std::shared_ptr<RecordingClock> clock, bool recordKeys,
                           RegionProvider regionProvider, std::shared_ptr<CaptureBackend> backend)
    : clock_(std::move(clock)), recordKeys_(recordKeys), regionProvider_(std::move(regionProvider)),
      backend_(std::move(backend))
{
}

InputTracker::~InputTracker()
{
    worker_.reset(); // asks the thread to stop and waits; a failure nobody asked for is dropped
}

void InputTracker::start()
{
    region_ = regionProvider_();
    if (!backend_)
        backend_ = openCaptureBackend();
    if (backend_)
        source_ = backend_->openInput(recordKeys_);
    // Without a window system there is nothing to follow: the tracks stay empty.
    if (source_)
        worker_.emplace([this](std::stop_token stop) { run(stop); });
}

InputTracker::Result InputTracker::stop()
{
    if (worker_) {
        worker_->requestStop();
        worker_->join();
    }
    source_.reset();
    Result result;
    result.tracks.cursor = samples_;
    for (const auto& [id, shape] : shapes_)
        result.tracks.shapes.push_back(shape);
    result.tracks.clicks = mergeClicks(clicks_);
    result.tracks.keys = keys_;
    result.cursorPNGs = shapePNGs_;
    return result;
}

void InputTracker::run(const std::stop_token& stop)
{
    double next = RecordingClock::hostNow();
    while (!stop.stop_requested()) {
        const double now = RecordingClock::hostNow();
        if (now >= next) {
            tick();
            if (journal_ && tick_ % journalTicks == 0)
                writeJournal();
            next += tickInterval;
            if (next < now)
                next = now + tickInterval;
        }
        for (const InputEvent& event : source_->waitEvents(next - RecordingClock::hostNow()))
            handle(event);
    }
}

std::pair<double, double> InputTracker::toRegion(const PointerState& pointer) const
{
    return {pointer.x - region_.x, pointer.y - region_.y};
}

void InputTracker::tick()
{
    if (clock_->isPaused())
        return;
    ++tick_;
    if (tick_ % 6 == 0)
        region_ = regionProvider_();
    const double t = clock_->now();
    const PointerState pointer = source_->pointer();
    const auto [x, y] = toRegion(pointer);
    const int buttons = pointer.buttons & 3;
    if (tick_ % 3 == 1)
        updateShape();
    // A command-line program has no windows of its own for the cursor to be over.
    const int pressed = buttons & ~lastButtons_;
    if (pressed & 1)
        clicks_.push_back({t, x, y, 0});
    if (pressed & 2)
        clicks_.push_back({t, x, y, 1});
    lastButtons_ = buttons;
    record(t, x, y, buttons, pointer.hidden);
}

void InputTracker::record(double t, double x, double y, int buttons, bool hidden)
{
    if (hidden) {
        x = y = CursorSample::hiddenPosition;
        buttons = 0;
    }
    if (!samples_.empty() && samples_.back().hidden() != hidden) {
        // Leaving or entering the source is a jump in no time: the old state held until now.
        CursorSample hold = samples_.back();
        if (hold.t < t) {
            hold.t = t;
            samples_.push_back(std::move(hold));
        }
        samples_.push_back({t, roundToTenth(x), roundToTenth(y), buttons, currentShape_});
        lastSeen_ = t;
        return;
    }
    if (!samples_.empty()) {
        const CursorSample last = samples_.back();
        if (std::abs(x - last.x) < 0.1 && std::abs(y - last.y) < 0.1 && buttons == last.b &&
            currentShape_ == last.c) {
            lastSeen_ = t;
            return;
        }
        // The cursor rested where the last sample put it until lastSeen_: mark that, or the
        // drawn cursor would glide from there to here through the whole rest.
        if (lastSeen_ > last.t && (std::abs(x - last.x) >= 0.1 || std::abs(y - last.y) >= 0.1)) {
            CursorSample hold = last;
            hold.t = lastSeen_;
            samples_.push_back(std::move(hold));
        }
    }
    samples_.push_back({t, roundToTenth(x), roundToTenth(y), buttons, currentShape_});
    lastSeen_ = t;
}

void InputTracker::updateShape()
{
    std::optional<CursorPicture> picture = source_->cursorPicture();
    if (!picture)
        return;
    // The server's serial changes with every cursor change, so an unchanged one skips the hash.
    if (lastSerial_ == picture->serial && lastSignature_)
        return;
    lastSerial_ = picture->serial;
    const std::uint64_t signature = cursorSignature(*picture);
    if (lastSignature_ == signature)
        return;
    lastSignature_ = signature;
    const std::string id = hex(signature);
    if (!shapes_.count(id)) {
        try {
            shapePNGs_[id] = VelkoCore::encodePNG(toImage(*picture));
            // Shapes are measured in points; the picture keeps its pixels (HiDPI cursors).
            const double scale = picture->scale > 0 ? picture->scale : 1;
            shapes_[id] = {id, picture->width / scale, picture->height / scale, picture->hotX / scale,
                           picture->hotY / scale};
        } catch (const std::exception&) {
            shapePNGs_.erase(id);
        }
    }
    if (shapes_.count(id))
        currentShape_ = id;
}

void InputTracker::handle(const InputEvent& event)
{
    if (clock_->isPaused())
        return;
    if (event.kind == InputEvent::Kind::mouseDown) {
        // Where the cursor is now, not where the event happened: as the platform reports it.
        const double t = clock_->now();
        const PointerState pointer = source_->pointer();
        const auto [x, y] = toRegion(pointer);
        clicks_.push_back({t, x, y, event.button});
        // The press is a sighting too: a move and a click between two ticks would otherwise put
        // the cursor at the click only at the next tick, after the press.
        record(t, x, y, (pointer.buttons & 3) | (event.button == 1 ? 2 : 1));
        return;
    }
    // X11 has no system-wide secure-input state to consult: password fields cannot be told
    // apart, so key recording stays off unless the caller asks for it.
    if (auto caption = keyCaption(event.key, event.characters, event.modifiers))
        keys_.push_back({clock_->now(), *caption});
}

void InputTracker::writeJournal()
{
    VelkoCore::InputTracks added;
    added.cursor.assign(samples_.begin() + std::ptrdiff_t(journaledSamples_), samples_.end());
    added.clicks.assign(clicks_.begin() + std::ptrdiff_t(journaledClicks_), clicks_.end());
    added.keys.assign(keys_.begin() + std::ptrdiff_t(journaledKeys_), keys_.end());
    std::map<std::string, std::vector<std::uint8_t>> pictures;
    for (const auto& [id, shape] : shapes_)
        if (journaledShapes_.insert(id).second) {
            added.shapes.push_back(shape);
            pictures[id] = shapePNGs_[id];
        }
    journaledSamples_ = samples_.size();
    journaledClicks_ = clicks_.size();
    journaledKeys_ = keys_.size();
    if (added.cursor.empty() && added.clicks.empty() && added.keys.empty() && added.shapes.empty())
        return;
    journal_(added, pictures);
}

} // namespace VelkoCapture
