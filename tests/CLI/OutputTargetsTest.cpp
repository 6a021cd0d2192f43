// -o naming something that is not a file to replace: a FIFO, a character device, a socket,
// standard output. Each is written into and stays what it was; the output is decoded by giflib
// or ffprobe, never by our own reader.
#include "CommandRunner.h"
#include "Fixtures.h"
#include "MovieProbe.h"

#include "Model/EditPatch.h"
#include "Storage/UniqueFd.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

using namespace VelkoTest;

namespace {

struct OutputTargetsTest : CommandTest {
    void SetUp() override
    {
        CommandTest::SetUp();
        makeMovie(work / "clip.mp4", "testsrc2=size=160x120:rate=10", 1);
    }
    // Nothing of the run left beside the target or in the temporary folder.
    void expectNothingLeft()
    {
        EXPECT_TRUE(filesStartingWith(work, ".").empty());
        EXPECT_TRUE(fs::is_empty(env.tmp()));
        EXPECT_EQ(env.libraryEntries(), 0u);
    }
    fs::path saved(const std::string& bytes, const std::string& name)
    {
        std::ofstream(work / name, std::ios::binary) << bytes;
        return work / name;
    }
};

// The result line: the target as named, the size of what it received, the time.
void expectResultLine(const std::string& text, const std::string& target, std::size_t bytes)
{
    const std::string start =
        "✓ " + target + "  " + VelkoCore::formatByteSize(static_cast<std::int64_t>(bytes)) + "  ";
    EXPECT_TRUE(text.find(start) != std::string::npos) << text << "\nexpected " << start;
}

} // namespace

TEST_F(OutputTargetsTest, AFIFOIsWrittenIntoAndStaysAFIFO)
{
    const fs::path fifo = work / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool gif;
    };
    // Straight into the FIFO; a size search whose chosen attempt is copied in; a movie, whose
    // muxer seeks, copied in once finished.
    const Case cases[] = {
        {"gif", {}, true},
        {"gif with a size target", {"--max-size", "40KB"}, true},
        {"mp4", {"--format", "mp4"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options;
        options.input = Stream::null();
        Process reader = spawn(command("/bin/cat", {fifo.string()}), env.variables(), options);
        ASSERT_TRUE(reader.started());
        std::vector<std::string> args = {"convert", "clip.mp4", "-o", "pipe"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CommandResult r = velko(args);
        // A FIFO replaced by a file never sees a writer, and its reader would wait for ever.
        const std::optional<int> read = reader.waitFor(std::chrono::seconds(60));
        if (!read) {
            reader.kill();
            FAIL() << "the FIFO's reader never saw the end: " << r.out << r.err;
        }
        EXPECT_EQ(*read, 0);
        EXPECT_EQ(r.status, 0) << r.err;
        expectResultLine(r.out, fifo.string(), reader.out().size());
        struct stat info {};
        ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        if (c.gif) {
            const DecodedGIF gif = decodeGIF(saved(reader.out(), "got.gif"));
            EXPECT_EQ(gif.frames, 10);
            if (!c.options.empty()) {
                EXPECT_LE(reader.out().size(), 40'000u);
            }
        } else {
            const MovieFacts movie = probe(saved(reader.out(), "got.mp4"));
            EXPECT_EQ(movie.codec, "h264");
            EXPECT_EQ(movie.frames, 10);
        }
        fs::remove(work / "got.gif");
        fs::remove(work / "got.mp4");
        expectNothingLeft();
    }
}

TEST_F(OutputTargetsTest, ACharacterDeviceIsWrittenIntoNeverReplaced)
{
    // The system's own null and full devices, made again here.
    const fs::path null = work / "null", full = work / "full";
    if (::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
        ::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "mknod is not allowed here: " << std::strerror(errno);
    struct Case {
        fs::path device;
        std::vector<std::string> options;
        int status;
    };
    const Case cases[] = {
        {null, {}, 0},
        {null, {"--format", "mp4"}, 0},
        {null, {"--format", "apng"}, 0},
        {full, {}, 1}, // every write fails with ENOSPC
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device.string() + (c.options.empty() ? "" : " " + c.options[1]));
        std::vector<std::string> args = {"convert", "clip.mp4", "-o", c.device.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CommandResult r = velko(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0)
            EXPECT_TRUE(r.out.starts_with("✓ " + c.device.string() + "  ")) << r.out;
        else
            EXPECT_TRUE(
                r.err.ends_with("错误：无法写入「" + c.device.string() + "」：No space left on device\n"))
                << r.err;
        struct stat info {};
        ASSERT_EQ(::lstat(c.device.c_str(), &info), 0);
        EXPECT_TRUE(S_ISCHR(info.st_mode));
        EXPECT_EQ(info.st_rdev, c.device == null ? makedev(1, 3) : makedev(1, 7));
        expectNothingLeft();
    }
}

TEST_F(OutputTargetsTest, ASocketIsConnectedToAndWrittenInto)
{
    const fs::path path = work / "socket";
    const VelkoCore::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    std::string received;
    std::thread accept([&] {
        // A socket replaced by a file is never connected to; the test must not wait for ever.
        pollfd ready{listener.get(), POLLIN, 0};
        if (::poll(&ready, 1, 60'000) != 1)
            return;
        const VelkoCore::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        char buffer[4096];
        for (ssize_t n; connection && (n = ::read(connection.get(), buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
    });
    const CommandResult r = velko({"convert", "clip.mp4", "-o", "socket"});
    accept.join();
    EXPECT_EQ(r.status, 0) << r.err;
    expectResultLine(r.out, path.string(), received.size());
    EXPECT_EQ(decodeGIF(saved(received, "got.gif")).frames, 10);
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(path)));
}

TEST_F(OutputTargetsTest, StandardOutputCarriesTheFileAloneAndTheResultGoesToStandardError)
{
    // "-", and a link of the /dev/stdout kind, which is written through and never replaced.
    fs::create_symlink("/proc/self/fd/1", work / "stdout-link");
    // What a killed run left in the temporary folder for such a target is swept by the next.
    std::ofstream(env.tmp() / ".velko-output.p999999999-0badf00d.tmp") << "left by a killed run";
    struct Case {
        std::string target;
        std::vector<std::string> options;
        bool gif;
    };
    const Case cases[] = {
        {"-", {}, true},
        {"-", {"--max-size", "40KB"}, true},
        {"-", {"--format", "mp4"}, false},
        {"-", {"--format", "webp"}, false},
        {"stdout-link", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + (c.options.empty() ? "" : " " + c.options[1]));
        std::vector<std::string> args = {"convert", "clip.mp4", "-o", c.target};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CommandResult r = velko(args);
        EXPECT_EQ(r.status, 0) << r.err;
        expectResultLine(r.err, c.target == "-" ? "标准输出" : (work / c.target).string(), r.out.size());
        if (c.gif) {
            EXPECT_TRUE(r.out.starts_with("GIF89a"));
            EXPECT_EQ(decodeGIF(saved(r.out, "got.gif")).frames, 10);
        } else {
            const MovieFacts movie = probe(saved(r.out, "got.movie"));
            EXPECT_EQ(movie.codec, c.options[1] == "mp4" ? "h264" : "webp");
            if (c.options[1] == "mp4") {
                EXPECT_EQ(movie.frames, 10);
            }
        }
        fs::remove(work / "got.gif");
        fs::remove(work / "got.movie");
        EXPECT_TRUE(fs::is_symlink(work / "stdout-link"));
        EXPECT_FALSE(fs::exists(work / "-"));
        expectNothingLeft();
    }
}
