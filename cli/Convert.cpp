#include "CLIError.h"
#include "Commands.h"
#include "ExportRunner.h"
#include "Interrupt.h"
#include "Options.h"
#include "Preflight.h"

#include "Import/Importer.h"
#include "Model/Error.h"
#include "Storage/AsideFile.h"
#include "Storage/Leftovers.h"
#include "Storage/ProjectBundle.h"

#include <filesystem>
#include <system_error>

namespace VelkoCLI {
namespace {

namespace fs = std::filesystem;

// Whether writing `output` would replace the file at `input`. Hard links and symbolic links to
// the input count as the input too.
bool sameFile(const fs::path& input, const fs::path& output)
{
    std::error_code error;
    if (!fs::exists(input, error))
        return false; // the import reports a missing input in its own words
    if (fs::equivalent(input, output, error))
        return true;
    const fs::path a = fs::weakly_canonical(fs::absolute(input, error), error);
    const fs::path b = fs::weakly_canonical(fs::absolute(output, error), error);
    return !error && a == b;
}

// The output path the import would lead to, computed before importing: the imported project is
// titled after the file name and exports as a GIF unless the options say otherwise.
std::optional<fs::path> expectedOutput(const Args& args, const fs::path& input)
{
    VelkoCore::Project provisional;
    provisional.title = input.stem().string();
    provisional.source.kind = VelkoCore::CaptureSource::Kind::video;
    provisional.exportSettings = VelkoCore::ExportSettings{};
    try {
        const VelkoCore::Project changed = patch(args, provisional).apply(provisional);
        return outputPath(args, changed, input.parent_path());
    } catch (const std::exception&) {
        // A bad option is reported by the real flow after the import, in its usual order.
        return std::nullopt;
    }
}

void refuseOverwritingInput(const fs::path& input, const fs::path& output)
{
    if (output == VelkoCore::AsideFile::standardOutput())
        return; // whatever standard output is, writing into it replaces no file
    // Exporting onto the source would destroy the very movie the import promises to leave alone.
    if (sameFile(input, output))
        throw CLIError("输出文件就是输入的视频：" + output.string() + "，请用 -o 指定别的文件");
}

} // namespace

void runConvertCommand(const Args& args)
{
    if (args.positional.size() < 2)
        throw CLIError("请给出视频路径");
    const fs::path input = fileLocation(args.positional[1]);
    const bool present = requireRegularInput(input);
    std::optional<fs::path> output = expectedOutput(args, input);
    if (output)
        refuseOverwritingInput(input, *output);
    else if (const std::string* o = args.value("o"))
        output = outputLocation(*o);
    // The input first (a missing one is the import's to report), then where the output and the
    // rendered frames will go.
    if (present) {
        if (output)
            requireOutputFolder(*output);
        requireTemporaryFolder();
    }

    // Covers the import too, so a signal during it still leaves an empty library.
    const InterruptScope interrupt;
    // The import lands in a temporary library of its own inside the library folder, removed
    // whatever happens (a failure to remove is ignored) and never listed, even while it lives.
    const VelkoCore::Leftovers::ScratchLibrary scratch{VelkoCore::Library(VelkoCore::Library::defaultRoot())};
    auto [bundle, project] = VelkoCore::Importer::importVideo(input, scratch.library(), interrupt.token(),
                                                              VelkoCore::Importer::Thumbnail::skip,
                                                              VelkoCore::Importer::Movie::link);
    if (interrupt.interrupted())
        throw VelkoCore::CancelledError();

    const VelkoCore::Project changed = patch(args, project).apply(project);
    const fs::path destination = outputPath(args, changed, input.parent_path());
    refuseOverwritingInput(input, destination);
    runExport(bundle, changed, destination);
}

} // namespace VelkoCLI
