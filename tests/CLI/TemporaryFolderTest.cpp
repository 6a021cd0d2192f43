// What an export does to the temporary folder: a frame store that no exit can leave behind, and
// a folder too small for it refused at once.
#include "CommandRunner.h"
#include "Fixtures.h"

#include "ErrorCheck.h"
#include "Export/FrameStore.h"
#include "Model/Error.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <regex>

using namespace VelkoTest;

namespace {

struct TemporaryFolderTest : CommandTest {};

// A tmpfs of `bytes` mounted over env.tmp() for the test's lifetime; unmounted (lazily, so a
// failing test cannot keep it busy) at the end.
struct SmallTmpfs {
    fs::path at;
    bool mounted = false;
    std::string reason;
    SmallTmpfs(const fs::path& folder, std::size_t bytes) : at(folder)
    {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            mounted = true;
        else
            reason =
                std::string("cannot mount a tmpfs here (") + std::strerror(errno) + "); needs CAP_SYS_ADMIN";
    }
    ~SmallTmpfs()
    {
        if (mounted)
            ::umount2(at.c_str(), MNT_DETACH);
    }
    std::uint64_t freeBytes() const
    {
        struct statvfs info {};
        ::statvfs(at.c_str(), &info);
        return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    }
};

} // namespace

TEST_F(TemporaryFolderTest, KillDuringARenderLeavesNoFrameFile)
{
    makeMovie(work / "long.mp4", "testsrc2=size=640x360:rate=30", 12);
    bool sent = false;
    const CommandResult r = velko({"convert", "long.mp4", "--fps", "30", "--quality", "1"},
                                  [&](pid_t pid, const std::string& err) {
                                      if (!sent && err.find("导出中") != std::string::npos) {
                                          kill(pid, SIGKILL);
                                          sent = true;
                                      }
                                  });
    ASSERT_TRUE(sent) << r.err;
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_TRUE(fs::is_empty(env.tmp()));
}

TEST_F(TemporaryFolderTest, AFolderTooSmallIsRefusedAfterTheFirstFrame)
{
    // testsrc2 keeps roughly a fifth of its bytes under LZ4: 30 frames of 640 × 480 need about
    // 7 MB, ten times what the folder holds, while one frame fits.
    makeMovie(work / "clip.mp4", "testsrc2=size=640x480:rate=30", 2);
    const SmallTmpfs tmpfs(env.tmp(), 1 << 20);
    if (!tmpfs.mounted)
        GTEST_SKIP() << tmpfs.reason;

    // A movie's GIF is encoded as it is rendered, with no frame store: the folder is never used.
    const CommandResult gif = velko({"convert", "clip.mp4"});
    EXPECT_EQ(gif.status, 0) << gif.err;
    EXPECT_EQ(decodeGIF(work / "clip.gif").frames, 30);
    fs::remove(work / "clip.gif");

    // APNG (like MP4, a global palette or a reversed loop) goes through the store.
    const CommandResult r = velko({"convert", "clip.mp4", "--format", "apng"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string line = "错误：临时文件夹「" + env.tmp().string() +
                             "」空间不足：需要约 ([0-9.]+) MB，只有 ([0-9.]+) (k|M)B 可用\n";
    std::smatch match;
    ASSERT_TRUE(std::regex_match(r.err, match, std::regex("(\r导出中 [0-9]+%)*" + line))) << r.err;
    EXPECT_GT(std::stod(match[2]), 2.0);
    // Refused before the render was a tenth of the way: no progress display at all.
    EXPECT_EQ(r.err.find("导出中"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(work / "clip.png"));
    EXPECT_TRUE(filesStartingWith(work, ".").empty());
    EXPECT_TRUE(fs::is_empty(env.tmp()));
    EXPECT_EQ(env.libraryEntries(), 0u);
}

TEST_F(TemporaryFolderTest, RunningOutOfSpaceMidWayFailsCleanly)
{
    const SmallTmpfs tmpfs(env.tmp(), 256 << 10);
    if (!tmpfs.mounted)
        GTEST_SKIP() << tmpfs.reason;
    const std::uint64_t before = tmpfs.freeBytes();

    // Noise does not compress, and each frame differs from the one before.
    std::vector<std::uint8_t> frame(64 * 64 * 4);
    std::uint32_t seed = 1;
    EXPECT_TRUE(VelkoTest::throwsMessage<VelkoCore::MessageError>(
        [&] {
            VelkoCore::FrameStore::Writer writer(env.tmp());
            for (int i = 0; i < 1000; ++i) {
                for (auto& b : frame)
                    b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
                writer.append(frame);
            }
        },
        "写入临时帧文件失败「" + env.tmp().string() + "」：" + std::strerror(ENOSPC)))
        << "16 MB fit in a 256 kB folder";
    EXPECT_TRUE(fs::is_empty(env.tmp()));
    EXPECT_EQ(tmpfs.freeBytes(), before);
}
