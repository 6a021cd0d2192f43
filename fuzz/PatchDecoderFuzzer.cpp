// The --patch decoder on arbitrary bytes: a decoded patch must encode and decode to itself, and
// applying it must leave a project that can be saved (every value finite and in range).
#include "Model/EditPatch.h"
#include "Model/ProjectJSON.h"

#include <cmath>
#include <cstdlib>

using namespace VelkoCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    EditPatch patch;
    try {
        patch = EditPatch::decode(text);
    } catch (const Error&) {
        return 0;
    }
    if (!(EditPatch::decode(patch.encode()) == patch))
        std::abort();

    Project project;
    project.duration = 10;
    project.pixelWidth = 1920;
    project.pixelHeight = 1080;
    project.edits.trimEnd = 3;
    const Project changed = patch.apply(project);
    const EditState& e = changed.edits;
    const ExportSettings& x = changed.exportSettings;
    if (e.trimStart < 0 || e.trimStart > 10 || (e.trimEnd && (*e.trimEnd < e.trimStart || *e.trimEnd > 10)) ||
        e.speed < 0.25 || e.speed > 4 || x.fps < 1 || x.fps > 60 || x.sizeScale < 0.1 || x.sizeScale > 4 ||
        x.quality < 0 || x.quality > 1 || x.loopCount < 0 || x.loopCount > 65535 ||
        (x.maxBytes && *x.maxBytes < 10000) || e.cursor.scale < 0.5 || e.cursor.scale > 3 ||
        !(e.cursor.smoothing >= 0 && e.cursor.smoothing <= 1) ||
        !(e.idleThreshold >= 0.3 && e.idleThreshold <= 10))
        std::abort();
    try {
        encodeProject(changed);
    } catch (const Error&) {
        std::abort();
    }
    return 0;
}
