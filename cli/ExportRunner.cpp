#include "ExportRunner.h"

#include "ExportResult.h"
#include "Interrupt.h"
#include "Output.h"
#include "ProgressPrinter.h"

#include "Export/Exporter.h"
#include "Model/Error.h"
#include "Storage/AsideFile.h"
#include "Storage/FileIO.h"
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
    // A device, a FIFO or standard output is written into; nothing is ever put beside it.
    const bool stream = VelkoCore::AsideFile::isStream(to);
    // Checked before the export: a regular file written over is no longer the one standard
    // output is open on.
    const bool toStandardOutput = VelkoCore::AsideFile::isStandardOutput(to);
    // Aside files that killed runs left beside earlier outputs in this folder, or for a stream
    // in the temporary folder.
    VelkoCore::Leftovers::sweepAsideFiles(stream ? VelkoCore::temporaryDirectory() : to.parent_path());
    const VelkoCore::Exporter::Inputs inputs = VelkoCore::Exporter::Inputs::load(bundle);
    if (interrupt.interrupted())
        throw VelkoCore::CancelledError();

    const auto start = std::chrono::steady_clock::now();
    ProgressPrinter printer;
    const VelkoCore::Exporter::Exported exported = VelkoCore::Exporter::exportTo(
        inputs, project, std::nullopt, to, [&printer](double fraction) { printer.show(fraction); },
        interrupt.token());
    // The output is complete: a signal from here on (the second Ctrl-C of a record that comes
    // just as its export ends) neither cancels nor kills.
    settleInterrupts();
    std::fputs("\r", stderr);
    std::fflush(stderr);
    ProgressPrinter::leaveLine();

    // A stream keeps no size; what was written into it is the size.
    std::error_code error;
    const std::uintmax_t size = stream ? 0 : std::filesystem::file_size(to, error);
    const auto bytes = stream ? exported.bytes : error ? std::int64_t{0} : static_cast<std::int64_t>(size);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::string text = resultLine(to == VelkoCore::AsideFile::standardOutput() ? "标准输出" : to, bytes,
                                  seconds, project.exportSettings, exported.settings) +
                       "\n";
    if (const auto warning = targetWarning(project.exportSettings, bytes))
        text += *warning + "\n";
    // Beside a file written to standard output, the result line goes to standard error: the two
    // never mix.
    if (toStandardOutput)
        writeStandardError(text);
    else
        writeStandardOutput(text);
}

} // namespace VelkoCLI
