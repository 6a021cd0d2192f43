#include "ExportRunner.h"

#include "ExportResult.h"
#include "Interrupt.h"
#include "Output.h"
#include "ProgressPrinter.h"

#include "Export/Exporter.h"
#include "Model/Error.h"
#include "Storage/Leftovers.h"

#include <chrono>
#include <cstdio>
#include <system_error>

namespace VelkoCLI {

void runExport(const VelkoCore::ProjectBundle& bundle, const VelkoCore::Project& project,
               const std::filesystem::path& to)
{
    // SIGINT and SIGTERM cancel the export between frames; the exporter then removes its raw
    // frame file and any half-written output.
    const InterruptScope interrupt;
    // A stored size that cannot be drawn is refused before the movie is even read.
    VelkoCore::Exporter::checkOutputSize(project, project.exportSettings);
    // Aside files that killed runs left beside earlier outputs in this folder.
    VelkoCore::Leftovers::sweepAsideFiles(to.parent_path());
    const VelkoCore::Exporter::Inputs inputs = VelkoCore::Exporter::Inputs::load(bundle);
    if (interrupt.interrupted())
        throw VelkoCore::CancelledError();

    const auto start = std::chrono::steady_clock::now();
    ProgressPrinter printer;
    const VelkoCore::ExportSettings used = VelkoCore::Exporter::exportTo(
        inputs, project, std::nullopt, to, [&printer](double fraction) { printer.show(fraction); },
        interrupt.token());
    // The output is complete: a signal from here on (the second Ctrl-C of a record that comes
    // just as its export ends) neither cancels nor kills.
    settleInterrupts();
    std::fputs("\r", stderr);
    std::fflush(stderr);
    ProgressPrinter::leaveLine();

    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(to, error);
    const auto bytes = error ? std::int64_t{0} : static_cast<std::int64_t>(size);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::string text = resultLine(to, bytes, seconds, project.exportSettings, used) + "\n";
    if (const auto warning = targetWarning(project.exportSettings, bytes))
        text += *warning + "\n";
    writeStandardOutput(text);
}

} // namespace VelkoCLI
