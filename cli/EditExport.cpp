#include "CLIError.h"
#include "Commands.h"
#include "ExportRunner.h"
#include "Options.h"
#include "Output.h"
#include "Preflight.h"

#include <cstdio>

namespace VelkoCLI {

void runEditCommand(const Args &args)
{
    const VelkoCore::ProjectBundle bundle = bundleOperand(args);
    const VelkoCore::Project project = bundle.loadProject();
    const VelkoCore::EditPatch edit = patch(args, project);
    if (edit.isEmpty())
        throw CLIError("没有要修改的内容");
    bundle.save(edit.apply(project));
    // The title before the change: a patch that renames still names the recording the user typed.
    writeStandardOutput("✓ 已修改 " + project.title + "\n");
}

void runExportCommand(const Args &args, const std::filesystem::path &workingDirectory)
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
