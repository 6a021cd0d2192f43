#include "CLIError.h"
#include "Commands.h"

#include "capture/Recording/RecordingRecovery.h"

#include "Export/Previews.h"
#include "Model/Text.h"
#include "Storage/AsideFile.h"
#include "Storage/FileIO.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace VelkoCLI {

namespace fs = std::filesystem;

fs::path fileLocation(const std::string& text)
{
    fs::path path;
    if (text == "~")
        path = VelkoCore::homeDirectory();
    else if (text.rfind("~/", 0) == 0)
        path = VelkoCore::homeDirectory() / text.substr(2);
    else
        path = text;
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    return error ? path : absolute;
}

fs::path outputLocation(const std::string& text)
{
    return text == "-" ? VelkoCore::AsideFile::standardOutput() : fileLocation(text);
}

void requireReadableLibrary(const VelkoCore::Library& library)
{
    std::error_code error;
    fs::directory_iterator it(library.root(), error);
    if (error && error != std::errc::no_such_file_or_directory)
        throw CLIError("无法读取录制库「" + library.root().string() + "」：" +
                       VelkoCore::systemErrorText(error.value()));
}

void recoverInterruptedRecordings(const VelkoCore::Library& library)
{
    for (const VelkoCore::Library::Entry& entry :
         VelkoCapture::recoverInterruptedRecordings(library, VelkoCore::Exporter::bundleThumbnail))
        std::fprintf(stderr, "● 找回了一段中断的录制：%s（%s）\n", entry.project.title.c_str(),
                     entry.project.id.upperString().c_str());
    std::fflush(stderr);
}

VelkoCore::ProjectBundle resolveBundle(const std::string& text)
{
    const fs::path location = fileLocation(text);
    std::error_code error;
    if (fs::exists(fs::symlink_status(location / "project.json", error)))
        return VelkoCore::ProjectBundle(location);

    VelkoCore::Library library(VelkoCore::Library::defaultRoot());
    requireReadableLibrary(library);
    const std::string prefix = VelkoCore::asciiLowercased(text);
    for (const VelkoCore::Library::Entry& entry : library.list())
        if (entry.project.id.lowerString().rfind(prefix, 0) == 0)
            return entry.bundle;
    throw CLIError("找不到录制：" + text);
}

VelkoCore::ProjectBundle bundleOperand(const Args& args)
{
    if (args.positional.size() < 2)
        throw CLIError("请给出录制 id 或工程路径");
    return resolveBundle(args.positional[1]);
}

fs::path defaultOutputPath(const VelkoCore::Project& project, const fs::path& directory)
{
    std::string name = project.title;
    for (char& c : name)
        if (c == '/')
            c = '-';
    name += ".";
    name += VelkoCore::fileExtension(project.exportSettings.format);
    return directory / name;
}

fs::path outputPath(const Args& args, const VelkoCore::Project& project, const fs::path& directory)
{
    if (const std::string* o = args.value("o"))
        return outputLocation(*o);
    return defaultOutputPath(project, directory);
}

} // namespace VelkoCLI
