#include "ExportResult.h"

#include "Model/EditPatch.h"

#include <cmath>
#include <cstdio>

namespace VelkoCLI {

using VelkoCore::ExportSettings;

std::string resultLine(const std::filesystem::path& output, std::int64_t bytes, double seconds,
                       const ExportSettings& requested, const ExportSettings& used)
{
    char elapsed[64];
    std::snprintf(elapsed, sizeof elapsed, "%.1f", seconds);
    std::string line =
        "✓ " + output.string() + "  " + VelkoCore::formatByteSize(bytes) + "  " + elapsed + " 秒";
    // Only a size target explains itself here: a GIF's frame rate capped at 50 is no search.
    if (requested.maxBytes && used != requested) {
        char scale[64];
        std::snprintf(scale, sizeof scale, "%.2f", used.sizeScale);
        const double quality = std::trunc(used.quality * 100);
        const long long percent = std::isfinite(quality) ? static_cast<long long>(quality) : 0;
        line += "  （为满足目标大小：" + std::to_string(used.fps) + " fps，" + scale + "×，画质 " +
                std::to_string(percent) + "）";
    }
    return line;
}

std::optional<std::string> targetWarning(const ExportSettings& requested, std::int64_t bytes)
{
    // Whatever the format: an MP4 or APNG over a stored target is reported the same way.
    if (requested.maxBytes && *requested.maxBytes < bytes)
        return "⚠️ 压到最低仍超过目标大小 " + VelkoCore::formatByteSize(*requested.maxBytes);
    return std::nullopt;
}

} // namespace VelkoCLI
