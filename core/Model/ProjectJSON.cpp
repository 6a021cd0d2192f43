#include "ProjectJSON.h"

#include "ISODate.h"

#include <cmath>

namespace VelkoCore {

namespace {

using JSON::DecodingError;
using JSON::ObjectReader;
using nlohmann::json;

json encodeRect(const Rect& rect)
{
    return json{{"x", rect.x}, {"y", rect.y}, {"width", rect.width}, {"height", rect.height}};
}

json encodeSource(const CaptureSource& source)
{
    json out{{"kind", rawValue(source.kind)}, {"rect", encodeRect(source.rect)}, {"scale", source.scale}};
    if (source.displayID)
        out["displayID"] = *source.displayID;
    if (source.windowTitle)
        out["windowTitle"] = *source.windowTitle;
    if (source.appName)
        out["appName"] = *source.appName;
    if (source.originalFileName)
        out["originalFileName"] = *source.originalFileName;
    return out;
}

json encodeEdits(const EditState& edits)
{
    json out{
        {"trimStart", edits.trimStart},
        {"speed", edits.speed},
        {"loop", rawValue(edits.loop)},
        {"idleTrim", edits.idleTrim},
        {"idleThreshold", edits.idleThreshold},
        {"idleKeep", edits.idleKeep},
        {"cursor", json{{"visible", edits.cursor.visible},
                        {"scale", edits.cursor.scale},
                        {"smoothing", edits.cursor.smoothing},
                        {"clicks", edits.cursor.clicks}}},
        {"keys", edits.keys},
    };
    if (edits.trimEnd)
        out["trimEnd"] = *edits.trimEnd;
    return out;
}

json encodeExport(const ExportSettings& settings)
{
    json out{
        {"format", rawValue(settings.format)}, {"fps", settings.fps},
        {"sizeScale", settings.sizeScale},     {"quality", settings.quality},
        {"loopCount", settings.loopCount},
    };
    if (settings.maxBytes)
        out["maxBytes"] = *settings.maxBytes;
    return out;
}

Rect decodeRect(const json& value, const std::string& path)
{
    ObjectReader r(value, path);
    return Rect{r.requiredDouble("x"), r.requiredDouble("y"), r.requiredDouble("width"),
                r.requiredDouble("height")};
}

CaptureSource decodeSource(const json& value, const std::string& path)
{
    ObjectReader r(value, path);
    CaptureSource source;
    source.kind = JSON::toEnum<CaptureSource::Kind>(r.required("kind"), r.pathOf("kind"), captureKind);
    source.rect = decodeRect(r.required("rect"), r.pathOf("rect"));
    source.scale = r.requiredDouble("scale");
    if (std::optional<std::int64_t> id = r.optionalInt("displayID")) {
        if (*id < 0 || *id > 0xFFFFFFFFLL)
            throw DecodingError::outOfRange(r.pathOf("displayID"));
        source.displayID = static_cast<std::uint32_t>(*id);
    }
    source.windowTitle = r.optionalString("windowTitle");
    source.appName = r.optionalString("appName");
    source.originalFileName = r.optionalString("originalFileName");
    return source;
}

CursorStyle decodeCursor(const json& value, const std::string& path)
{
    ObjectReader r(value, path);
    CursorStyle style;
    style.visible = r.optionalBool("visible").value_or(style.visible);
    style.scale = r.optionalDouble("scale").value_or(style.scale);
    style.smoothing = r.optionalDouble("smoothing").value_or(style.smoothing);
    style.clicks = r.optionalBool("clicks").value_or(style.clicks);
    return style;
}

EditState decodeEdits(const json& value, const std::string& path)
{
    ObjectReader r(value, path);
    EditState edits;
    edits.trimStart = r.optionalDouble("trimStart").value_or(edits.trimStart);
    edits.trimEnd = r.optionalDouble("trimEnd");
    edits.speed = r.optionalDouble("speed").value_or(edits.speed);
    if (const json* loop = r.find("loop"))
        edits.loop = JSON::toEnum<LoopMode>(*loop, r.pathOf("loop"), loopMode);
    edits.idleTrim = r.optionalBool("idleTrim").value_or(edits.idleTrim);
    edits.idleThreshold = r.optionalDouble("idleThreshold").value_or(edits.idleThreshold);
    edits.idleKeep = r.optionalDouble("idleKeep").value_or(edits.idleKeep);
    if (const json* cursor = r.find("cursor"))
        edits.cursor = decodeCursor(*cursor, r.pathOf("cursor"));
    edits.keys = r.optionalBool("keys").value_or(edits.keys);
    return edits;
}

ExportSettings decodeExport(const json& value, const std::string& path)
{
    ObjectReader r(value, path);
    ExportSettings settings;
    if (const json* format = r.find("format"))
        settings.format = JSON::toEnum<ExportFormat>(*format, r.pathOf("format"), exportFormat);
    settings.fps = r.optionalInt("fps").value_or(settings.fps);
    settings.sizeScale = r.optionalDouble("sizeScale").value_or(settings.sizeScale);
    settings.quality = r.optionalDouble("quality").value_or(settings.quality);
    settings.maxBytes = r.optionalInt("maxBytes");
    settings.loopCount = r.optionalInt("loopCount").value_or(settings.loopCount);
    return settings;
}

} // namespace

json toJSON(const JSONValue& value)
{
    struct Visitor {
        json operator()(bool b) const { return b; }
        json operator()(double d) const { return d; }
        json operator()(const std::string& s) const { return s; }
        json operator()(const JSONValue::Array& a) const
        {
            json out = json::array();
            for (const JSONValue& element : a)
                out.push_back(toJSON(element));
            return out;
        }
        json operator()(const JSONValue::Object& o) const
        {
            json out = json::object();
            for (const auto& [key, member] : o)
                out[key] = toJSON(member);
            return out;
        }
        json operator()(std::nullptr_t) const { return nullptr; }
    };
    return std::visit(Visitor{}, value.value);
}

JSONValue fromJSON(const json& value, const std::string& path)
{
    switch (value.type()) {
    case json::value_t::boolean:
        return JSONValue(value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
        return JSONValue(JSON::toDouble(value, path));
    case json::value_t::string:
        return JSONValue(value.get<std::string>());
    case json::value_t::array: {
        JSONValue::Array array;
        array.reserve(value.size());
        std::size_t index = 0;
        for (const json& element : value)
            array.push_back(fromJSON(element, path + "[" + std::to_string(index++) + "]"));
        return JSONValue(std::move(array));
    }
    case json::value_t::object: {
        JSONValue::Object object;
        for (const auto& [key, member] : value.items()) {
            std::string memberPath = path;
            memberPath.append(".").append(key);
            object.emplace(key, fromJSON(member, memberPath));
        }
        return JSONValue(std::move(object));
    }
    default:
        return JSONValue(nullptr);
    }
}

std::string encodeProject(const Project& project)
{
    json metadata = json::object();
    for (const auto& [key, value] : project.metadata)
        metadata[key] = toJSON(value);
    json document{
        {"schemaVersion", project.schemaVersion},
        {"id", project.id.upperString()},
        {"title", project.title},
        {"createdAt", formatISODate(project.createdAt)},
        {"duration", project.duration},
        {"pixelWidth", project.pixelWidth},
        {"pixelHeight", project.pixelHeight},
        {"source", encodeSource(project.source)},
        {"hasCursorTrack", project.hasCursorTrack},
        {"hasKeyTrack", project.hasKeyTrack},
        {"edits", encodeEdits(project.edits)},
        {"export", encodeExport(project.exportSettings)},
        {"starred", project.starred},
        {"metadata", std::move(metadata)},
    };
    return JSON::write(document, JSON::Layout::pretty);
}

Project decodeProject(std::string_view bytes)
{
    return decodeProject(bytes, std::chrono::system_clock::now());
}

Project decodeProject(std::string_view bytes, Date now)
{
    const json document = JSON::parse(bytes);
    ObjectReader r(document, "");
    Project project;
    project.schemaVersion = r.optionalInt("schemaVersion").value_or(1);

    std::string idText = r.requiredString("id");
    std::optional<Uuid> id = Uuid::parse(idText);
    if (!id)
        throw DecodingError::badValue("id", idText);
    project.id = *id;

    project.title = r.optionalString("title").value_or("录制");
    if (const json* created = r.find("createdAt")) {
        std::string text = JSON::toString(*created, "createdAt");
        std::optional<Date> date = parseISODate(text);
        if (!date)
            throw DecodingError("无法识别的日期：" + text);
        project.createdAt = *date;
    } else {
        project.createdAt = now;
    }
    project.duration = r.requiredDouble("duration");
    project.pixelWidth = r.requiredInt("pixelWidth");
    project.pixelHeight = r.requiredInt("pixelHeight");
    project.source = decodeSource(r.required("source"), "source");
    project.hasCursorTrack = r.optionalBool("hasCursorTrack").value_or(false);
    project.hasKeyTrack = r.optionalBool("hasKeyTrack").value_or(false);
    if (const json* edits = r.find("edits"))
        project.edits = decodeEdits(*edits, "edits");
    if (const json* settings = r.find("export"))
        project.exportSettings = decodeExport(*settings, "export");
    project.starred = r.optionalBool("starred").value_or(false);
    if (const json* metadata = r.find("metadata")) {
        ObjectReader m(*metadata, "metadata");
        for (const auto& [key, value] : metadata->items())
            project.metadata.emplace(key, fromJSON(value, "metadata." + key));
    }
    return project;
}

} // namespace VelkoCore
