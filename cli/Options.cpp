#include "Options.h"

#include "CLIError.h"

#include "Model/Text.h"

#include <cmath>
#include <vector>

namespace VelkoCLI {

using VelkoCore::EditPatch;
using VelkoCore::Project;

namespace {

// Pieces between commas, empty pieces dropped, each trimmed of spaces.
std::vector<std::string_view> pieces(std::string_view text)
{
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos)
            comma = text.size();
        if (comma > start)
            out.push_back(VelkoCore::trimSpaces(text.substr(start, comma - start)));
        start = comma + 1;
    }
    return out;
}

// A frame rate must become an integer: infinities, NaN and numbers past 64 bits have none.
std::int64_t truncatedFPS(double value, const std::string& text)
{
    std::optional<std::int64_t> fps = VelkoCore::truncatedInt64(value);
    if (!fps)
        throw CLIError("--fps 超出范围，收到「" + text + "」");
    return *fps;
}

} // namespace

VelkoCore::Rect parseRegion(std::string_view text)
{
    std::vector<double> numbers;
    for (std::string_view piece : pieces(text))
        if (std::optional<double> n = VelkoCore::parseCNumber(piece))
            numbers.push_back(*n);
    if (numbers.size() != 4)
        throw CLIError("--region 格式：x,y,宽,高（点，左上角为原点）");
    return VelkoCore::Rect{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::uint32_t parseWindowNumber(std::string_view text)
{
    // Decimal, or hexadecimal after "0x" as xwininfo and xdotool print ids.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::size_t pos = hex ? 2 : !text.empty() && text[0] == '+' ? 1 : 0;
    if (pos == text.size())
        throw CLIError("--window 需要窗口号");
    std::uint64_t value = 0;
    for (std::size_t i = pos; i < text.size(); ++i) {
        const char ch = text[i];
        unsigned digit = 0;
        if (ch >= '0' && ch <= '9')
            digit = unsigned(ch - '0');
        else if (hex && ch >= 'a' && ch <= 'f')
            digit = unsigned(ch - 'a' + 10);
        else if (hex && ch >= 'A' && ch <= 'F')
            digit = unsigned(ch - 'A' + 10);
        else
            throw CLIError("--window 需要窗口号");
        value = value * (hex ? 16 : 10) + digit;
        if (value > 0xFFFFFFFFull)
            throw CLIError("--window 需要窗口号");
    }
    return static_cast<std::uint32_t>(value);
}

namespace {

// A length in seconds that can be waited for: finite and at most a year.
double waitSeconds(const Args& args, const std::string& name, double absent)
{
    std::optional<double> seconds = args.doubleValue(name);
    if (!seconds)
        return absent;
    constexpr double longest = 366.0 * 86400;
    if (!std::isfinite(*seconds) || *seconds > longest)
        throw CLIError("--" + name + " 超出范围，收到「" + *args.value(name) + "」");
    return *seconds;
}

} // namespace

double recordDuration(const Args& args)
{
    return waitSeconds(args, "duration", 5);
}

double recordDelay(const Args& args)
{
    return waitSeconds(args, "delay", 0);
}

EditPatch patch(const Args& args, const Project& project)
{
    EditPatch p;
    if (const std::string* json = args.value("patch"))
        p = EditPatch::decode(*json);

    if (const std::string* text = args.value("format")) {
        std::optional<VelkoCore::ExportFormat> format =
            VelkoCore::exportFormat(VelkoCore::asciiLowercased(*text));
        if (!format)
            throw CLIError("不支持的格式：" + *text);
        p.format = format;
    }
    if (std::optional<double> fps = args.doubleValue("fps"))
        p.fps = truncatedFPS(*fps, *args.value("fps"));
    if (std::optional<double> scale = args.doubleValue("scale"))
        p.sizeScale = scale;
    if (std::optional<double> width = args.doubleValue("width")) {
        // An imported movie's pixels are its points.
        const double points = project.source.kind == VelkoCore::CaptureSource::Kind::video
                                  ? static_cast<double>(project.pixelWidth)
                                  : project.pointSize().first;
        p.sizeScale = *width / (points > 1 ? points : 1);
    }
    if (std::optional<double> quality = args.doubleValue("quality"))
        p.quality = quality;
    if (const std::string* text = args.value("max-size")) {
        std::optional<std::int64_t> bytes = VelkoCore::parseByteSize(*text);
        if (!bytes)
            throw CLIError("无法识别的大小：" + *text);
        p.maxBytes = bytes;
    }
    if (const std::string* text = args.value("loop")) {
        std::optional<VelkoCore::LoopMode> loop = VelkoCore::loopMode(*text);
        if (!loop)
            throw CLIError("--loop 只能是 forward / reverse / pingpong");
        p.loop = loop;
    }
    if (std::optional<double> speed = args.doubleValue("speed"))
        p.speed = speed;
    if (const std::string* text = args.value("trim")) {
        std::vector<std::optional<double>> numbers;
        for (std::string_view piece : pieces(*text))
            numbers.push_back(VelkoCore::parseCNumber(piece));
        if (numbers.size() != 2 || !numbers[0] || !numbers[1])
            throw CLIError("--trim 格式：起,止（秒）");
        p.trimStart = numbers[0];
        p.trimEnd = numbers[1];
    }
    if (args.flag("no-idle-trim"))
        p.idleTrim = false;
    if (args.flag("no-cursor"))
        p.cursorVisible = false;
    if (std::optional<double> scale = args.doubleValue("cursor-scale"))
        p.cursorScale = scale;
    return p;
}

} // namespace VelkoCLI
