#include "InputTracksJSON.h"

#include "JSON.h"

namespace VelkoCore {

namespace {

using JSON::ObjectReader;
using nlohmann::json;

// Calls element(reader) for each object of the array under key; a missing or null key is empty.
template <class T, class Read>
std::vector<T> decodeList(const ObjectReader& r, std::string_view key, Read read)
{
    std::vector<T> out;
    const json* list = r.find(key);
    if (!list)
        return out;
    if (!list->is_array())
        throw JSON::DecodingError::wrongType(r.pathOf(key), "数组");
    out.reserve(list->size());
    std::size_t index = 0;
    for (const json& element : *list)
        out.push_back(read(ObjectReader(element, r.pathOf(key) + "[" + std::to_string(index++) + "]")));
    return out;
}

} // namespace

std::string encodeInputTracks(const InputTracks& tracks)
{
    json cursor = json::array();
    for (const CursorSample& s : tracks.cursor) {
        json sample{{"t", s.t}, {"x", s.x}, {"y", s.y}, {"b", s.b}};
        if (s.c)
            sample["c"] = *s.c;
        cursor.push_back(std::move(sample));
    }
    json shapes = json::array();
    for (const CursorShape& s : tracks.shapes)
        shapes.push_back(
            json{{"id", s.id}, {"width", s.width}, {"height", s.height}, {"hotX", s.hotX}, {"hotY", s.hotY}});
    json clicks = json::array();
    for (const ClickEvent& c : tracks.clicks)
        clicks.push_back(json{{"t", c.t}, {"x", c.x}, {"y", c.y}, {"button", c.button}});
    json keys = json::array();
    for (const KeyEvent& k : tracks.keys)
        keys.push_back(json{{"t", k.t}, {"text", k.text}});
    json document{{"schemaVersion", tracks.schemaVersion},
                  {"cursor", std::move(cursor)},
                  {"shapes", std::move(shapes)},
                  {"clicks", std::move(clicks)},
                  {"keys", std::move(keys)}};
    return JSON::write(document, JSON::Layout::compact);
}

InputTracks decodeInputTracks(std::string_view bytes)
{
    const json document = JSON::parse(bytes);
    ObjectReader r(document, "");
    InputTracks tracks;
    tracks.schemaVersion = r.optionalInt("schemaVersion").value_or(1);
    tracks.cursor = decodeList<CursorSample>(r, "cursor", [](const ObjectReader& e) {
        return CursorSample{e.requiredDouble("t"), e.requiredDouble("x"), e.requiredDouble("y"),
                            e.requiredInt("b"), e.optionalString("c")};
    });
    tracks.shapes = decodeList<CursorShape>(r, "shapes", [](const ObjectReader& e) {
        return CursorShape{e.requiredString("id"), e.requiredDouble("width"), e.requiredDouble("height"),
                           e.requiredDouble("hotX"), e.requiredDouble("hotY")};
    });
    tracks.clicks = decodeList<ClickEvent>(r, "clicks", [](const ObjectReader& e) {
        return ClickEvent{e.requiredDouble("t"), e.requiredDouble("x"), e.requiredDouble("y"),
                          e.requiredInt("button")};
    });
    tracks.keys = decodeList<KeyEvent>(r, "keys", [](const ObjectReader& e) {
        return KeyEvent{e.requiredDouble("t"), e.requiredString("text")};
    });
    return tracks;
}

} // namespace VelkoCore
