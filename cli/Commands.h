#pragma once

#include "Args.h"

#include "Model/Project.h"
#include "Storage/ProjectBundle.h"

#include <filesystem>
#include <string>

namespace VelkoCLI {

// The command flows. Each throws CLIError or the errors of the parts it calls; the process entry
// prints them. workingDirectory is the current directory read once at the start.
void runEditCommand(const Args& args);
void runExportCommand(const Args& args, const std::filesystem::path& workingDirectory);
void runConvertCommand(const Args& args);
void runRecordCommand(const Args& args, const std::filesystem::path& workingDirectory);
// list: every recording, newest first; info ID: its project.json as stored.
void runListCommand(const Args& args);
void runInfoCommand(const Args& args);
// rm ID…: every operand resolved and loaded first, then each bundle moved to the trash.
void runRemoveCommand(const Args& args);

// A leading "~" (alone or before "/") becomes the home directory; a relative path is taken
// relative to the current directory.
std::filesystem::path fileLocation(const std::string& text);
// An -o value: "-" is standard output (AsideFile::standardOutput()), anything else a file location.
std::filesystem::path outputLocation(const std::string& text);

// The bundle a typed text names: a directory holding a "project.json" entry, else the newest
// recording of the default library whose lower-case id starts with the lower-cased text.
// Fails with "找不到录制：" + text.
VelkoCore::ProjectBundle resolveBundle(const std::string& text);

// resolveBundle of the first operand of info, edit and export; without one fails with
// "请给出录制 id 或工程路径".
VelkoCore::ProjectBundle bundleOperand(const Args& args);

// Title with every "/" made "-", then "." and the format's file extension, in directory.
std::filesystem::path defaultOutputPath(const VelkoCore::Project& project,
                                        const std::filesystem::path& directory);

// The -o value as a file location, or defaultOutputPath in directory.
std::filesystem::path outputPath(const Args& args, const VelkoCore::Project& project,
                                 const std::filesystem::path& directory);

// Fails when the library folder exists but cannot be listed, so that an unreadable library is
// reported instead of looking empty. A missing folder is an empty library.
void requireReadableLibrary(const VelkoCore::Library& library);

// Finishes the recordings a killed run left in the library (see recoverInterruptedRecordings),
// each named on standard error.
void recoverInterruptedRecordings(const VelkoCore::Library& library);

} // namespace VelkoCLI
