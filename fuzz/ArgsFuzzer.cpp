// Argument words (NUL-separated) through Args, every option reader and patch building: failures
// must be our errors with a message, never a crash, an abort or another exception type.
#include "Args.h"
#include "Options.h"

#include "Model/ProjectJSON.h"

#include <cstdlib>

using namespace VelkoCore;
using namespace VelkoCLI;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back().push_back(static_cast<char>(data[i]));
    }
    const Args args(words);
    // The unknown-option warning measures every typed name against the known ones.
    for (const std::string& line : args.unknownOptionWarnings())
        if (line.empty())
            std::abort();

    Project project;
    project.duration = 10;
    project.pixelWidth = size > 0 ? data[0] * 16 : 0;
    project.pixelHeight = 1080;
    project.source.scale = size > 1 ? data[1] / 64.0 : 2;
    project.source.kind = size > 2 && data[2] & 1 ? CaptureSource::Kind::video : CaptureSource::Kind::region;

    auto guarded = [](auto&& step) {
        try {
            step();
        } catch (const Error& error) {
            if (error.message().empty())
                std::abort();
        }
    };
    guarded([&] {
        const Project changed = patch(args, project).apply(project);
        encodeProject(changed);
        changed.outputSize(changed.exportSettings);
    });
    guarded([&] { recordDuration(args); });
    for (const auto& entry : args.values) {
        const std::string& value = entry.second;
        guarded([&] { parseRegion(value); });
        guarded([&] { parseWindowNumber(value); });
        parseByteSize(value);
        if (auto n = parseByteSize(value))
            formatByteSize(*n);
    }
    return 0;
}
