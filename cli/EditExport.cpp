#include "CLIError.h"
#include "Commands.h"
#include "ExportRunner.h"
#include "Options.h"
#include "Output.h"
#include "Preflight.h"

#include <cstdio>

namespace VelkoCLI {

void runEditCommand(const Args& args)
{
    const VelkoCore::ProjectBundle bundle = bundleOperand(args);
    // The title before the change: a patch that renames still names the recording the user typed.
    std::string title;
    // Under the bundle's lock, so that a concurrent edit's change is read, not overwritten.
    bundle.update([&](const VelkoCore::Project& project) {
        const VelkoCore::EditPatch edit = patch(args, project);
        if (edit.isEmpty())
            throw CLIError("没有要修改的内容");
        title = project.title;
        return edit.apply(project);
    });
    writeStandardOutput("✓ 已修改 " + title + "\n");
}

void runExportCommand(const Args& args, const std::filesystem::path& workingDirectory)
{
    const VelkoCore::ProjectBundle bundle = bundleOperand(args);
    const VelkoCore::Project project = bundle.loadProject();
    // Applied for this export only; the stored project keeps its settings.
    const VelkoCore::Project changed = patch(args, project).apply(project);
    const std::filesystem::path output = outputPath(args, changed, workingDirectory);
    requireOutputFolder(output);
    requireTemporaryFolder();
    runExport(bundle, changed, output);
}

} // namespace VelkoCLI
