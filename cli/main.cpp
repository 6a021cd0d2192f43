// Process entry: splits the words, dispatches the command word, prints the one error line.
#include "Args.h"
#include "CLIError.h"
#include "Commands.h"
#include "Interrupt.h"
#include "Output.h"
#include "ProgressPrinter.h"
#include "Version.h"

#include "Model/Text.h"
#include "Storage/FileIO.h"
#include "Storage/Leftovers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace VelkoCLI {

namespace {

namespace fs = std::filesystem;

const char* const usage =
    "用法：velko-cli <命令> [选项]\n"
    "\n"
    "命令：\n"
    "  convert <视频> [-o 输出]         视频转 GIF / MP4 / APNG\n"
    "  record [--region x,y,w,h | --window 窗口号] [--duration 秒] [-o 输出]\n"
    "                                   录制区域或窗口（都不给则录主屏），录完导出\n"
    "  list                             列出所有录制\n"
    "  info <id|工程路径>               打印工程 JSON\n"
    "  edit <id|工程路径> [选项]        修改工程（与应用里的修改相同，可撤销的那一套）\n"
    "  export <id|工程路径> [-o 输出]   按工程设置导出\n"
    "\n"
    "导出选项（convert / record / edit / export 通用）：\n"
    "  --format gif|mp4|apng   --fps N   --width 像素   --scale 倍数\n"
    "  --quality 0-1   --max-size 10MB   --loop forward|reverse|pingpong\n"
    "  --speed 倍数   --trim 起,止   --no-idle-trim   --no-cursor   --cursor-scale 倍数\n"
    "  --patch '<JSON>'        直接给 EditPatch，例如 '{\"speed\":1.5,\"loop\":\"pingpong\"}'";

void printLine(const std::string& text)
{
    writeStandardOutput(text + "\n");
}

void printWarning(const std::string& text)
{
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

fs::path currentDirectory()
{
    std::error_code error;
    fs::path path = fs::current_path(error);
    if (error)
        throw CLIError("无法读取当前目录：" + VelkoCore::systemErrorText(error.value()));
    return path;
}

// The command words and what each runs; usage above lists them for the user.
struct CommandEntry {
    std::string_view word;
    void (*run)(const Args& args, const fs::path& workingDirectory);
};

constexpr CommandEntry commands[] = {
    {"convert", [](const Args& args, const fs::path&) { runConvertCommand(args); }},
    {"record", runRecordCommand},
    {"list", [](const Args& args, const fs::path&) { runListCommand(args); }},
    {"info", [](const Args& args, const fs::path&) { runInfoCommand(args); }},
    {"edit", [](const Args& args, const fs::path&) { runEditCommand(args); }},
    {"export", runExportCommand},
    {"rm", [](const Args& args, const fs::path&) { runRemoveCommand(args); }},
};

void run(const std::vector<std::string>& words)
{
    const Args args(words);
    // Before any work, so that a long export does not hide a typo until it is done.
    for (const std::string& warning : args.unknownOptionWarnings())
        printWarning(warning);
    // Only without a command: after one, --version is an option nobody reads, as it always was.
    if (args.positional.empty() && !args.flag("help") && args.value("version")) {
        printLine(versionText);
        return;
    }
    if (args.positional.empty() || args.flag("help")) {
        printLine(usage);
        return;
    }
    const fs::path workingDirectory = currentDirectory();
    const std::string& command = args.positional[0];
    for (const CommandEntry& entry : commands)
        if (entry.word == command) {
            entry.run(args, workingDirectory);
            return;
        }
    throw CLIError("未知命令：" + command + "\n\n" + usage);
}

void printError(const std::string& message)
{
    std::fflush(stdout);
    // A progress display has no line feed of its own; the error gets a line of its own.
    const std::string line = (ProgressPrinter::takeLine() ? "\n错误：" : "错误：") + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Standard library failures carry English texts; the user reads ours, with the system's reason.
std::string fileSystemMessage(const std::filesystem::filesystem_error& error)
{
    const std::string reason = VelkoCore::systemErrorText(error.code().value());
    if (error.path1().empty())
        return "文件操作失败：" + reason;
    return "无法访问「" + error.path1().string() + "」：" + reason;
}

std::string systemMessage(const std::system_error& error)
{
    const std::error_category& category = error.code().category();
    if (category == std::generic_category() || category == std::system_category())
        return "系统调用失败：" + VelkoCore::systemErrorText(error.code().value());
    return std::string("内部错误：") + error.what();
}

// A caller may start us with descriptor 0, 1 or 2 closed. The first files we open would then take
// those numbers, and progress or the error line would land in them (or in the interrupt pipe), so
// each closed one is opened on /dev/null before anything else opens a file.
void openStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            ::open("/dev/null", O_RDWR); // the lowest free number, so exactly fd
}

} // namespace

} // namespace VelkoCLI

int main(int argc, char** argv)
{
    VelkoCLI::openStandardDescriptors();
    // A reader that goes away (`velko-cli list | head -1`) makes writes fail with EPIPE, which is
    // reported and cleaned up after like any other failure instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Likewise a file-size limit (ulimit -f): the write fails with EFBIG and is reported, and the
    // half-written files are removed, instead of the process dying with them in place.
    std::signal(SIGXFSZ, SIG_IGN);
    VelkoCLI::setAbruptExitCleanup(&VelkoCore::Leftovers::removeRegisteredNow);
    VelkoCLI::installInterruptHandlers();
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        VelkoCLI::run(words);
    } catch (const VelkoCLI::ReaderGone&) {
        return 0; // the reader has what it asked for
    } catch (const VelkoCore::Error& error) {
        VelkoCLI::printError(error.message());
        return 1;
    } catch (const std::bad_alloc&) {
        VelkoCLI::printError("内存不足");
        return 1;
    } catch (const std::filesystem::filesystem_error& error) {
        VelkoCLI::printError(VelkoCLI::fileSystemMessage(error));
        return 1;
    } catch (const std::system_error& error) {
        VelkoCLI::printError(VelkoCLI::systemMessage(error));
        return 1;
    } catch (const std::exception& error) {
        VelkoCLI::printError(std::string("内部错误：") + error.what());
        return 1;
    } catch (...) {
        VelkoCLI::printError("未知错误");
        return 1;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        VelkoCLI::printError("无法写入标准输出");
        return 1;
    }
    return 0;
}
