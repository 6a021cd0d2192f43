// What both movie writers promise about the destination: the file appears only when complete,
// and a failed or cancelled export leaves the directory as it was.
#include "Export/MovieWriters.h"
#include "ErrorCheck.h"
#include "Model/Error.h"
#include "MovieTestSupport.h"

#include <stop_token>

using namespace VelkoCore;
using namespace VelkoTest;

namespace {

struct Writer {
    const char* name;
    const char* fileName;
    std::function<void(const FrameProvider&, const fs::path&, const Progress&, std::stop_token)> write;
};

const Writer writers[] = {
    {"mp4", "out.mp4",
     [](const FrameProvider& f, const fs::path& p, const Progress& progress, std::stop_token stop) {
         Exporter::writeMP4(f, p, progress, stop);
     }},
    {"apng", "out.png",
     [](const FrameProvider& f, const fs::path& p, const Progress& progress, std::stop_token stop) {
         Exporter::writeAPNG(f, 0, p, progress, stop);
     }},
};

TestFrames fourFrames()
{
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int i = 0; i < 4; ++i)
        pictures.push_back(solid(32, 24, {static_cast<std::uint8_t>(60 * i), 80, 160, 255}));
    return TestFrames(32, 24, pictures, {0.1, 0.1, 0.1, 0.1});
}

class MovieWritersTest : public TempDirTest {
protected:
    void writeOldFile(const fs::path& path) { std::ofstream(path) << "the user's old file"; }
};

} // namespace

TEST_F(MovieWritersTest, CancellingPartWayKeepsTheOldFileAndLeavesNothingElse)
{
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        const fs::path destination = dir_ / w.fileName;
        writeOldFile(destination);
        TestFrames frames = fourFrames();
        std::stop_source stop;
        // Cancel once half the frames are in, as a signal would.
        auto progress = [&](double p) {
            if (p >= 0.5)
                stop.request_stop();
        };
        EXPECT_THROW(w.write(frames, destination, progress, stop.get_token()), CancelledError);
        EXPECT_EQ(readText(destination), "the user's old file");
        EXPECT_EQ(entries(), std::vector<std::string>{w.fileName});
        fs::remove(destination);
    }
}

TEST_F(MovieWritersTest, FailingFrameKeepsTheOldFileAndLeavesNothingElse)
{
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        const fs::path destination = dir_ / w.fileName;
        writeOldFile(destination);
        TestFrames frames = fourFrames();
        frames.failAt = 2;
        EXPECT_TRUE(VelkoTest::throwsMessage<ExportError>([&] { w.write(frames, destination, {}, {}); },
                                                          "第 3 帧数据不完整"));
        EXPECT_EQ(readText(destination), "the user's old file");
        EXPECT_EQ(entries(), std::vector<std::string>{w.fileName});
        fs::remove(destination);
    }
}

TEST_F(MovieWritersTest, CancelledOrFailedExportWithoutAnOldFileLeavesNoFile)
{
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        TestFrames frames = fourFrames();
        std::stop_source stop;
        stop.request_stop();
        EXPECT_THROW(w.write(frames, dir_ / w.fileName, {}, stop.get_token()), CancelledError);
        frames.failAt = 0;
        EXPECT_THROW(w.write(frames, dir_ / w.fileName, {}, {}), ExportError);
        EXPECT_TRUE(entries().empty());
    }
}

TEST_F(MovieWritersTest, FinishedExportReplacesTheOldFile)
{
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        const fs::path destination = dir_ / w.fileName;
        writeOldFile(destination);
        TestFrames frames = fourFrames();
        w.write(frames, destination, {}, {});
        EXPECT_NE(readText(destination), "the user's old file");
        EXPECT_GT(fs::file_size(destination), 100u);
        EXPECT_EQ(entries(), std::vector<std::string>{w.fileName});
        fs::remove(destination);
    }
}

TEST_F(MovieWritersTest, UnwritableDestinationFailsWithTheSystemsReason)
{
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        TestFrames frames = fourFrames();
        const auto error =
            VelkoTest::thrown<MessageError>([&] { w.write(frames, dir_ / "missing" / w.fileName, {}, {}); });
        EXPECT_TRUE(error) << "no error";
        if (error) {
            EXPECT_NE(error->message().find("missing"), std::string::npos) << error->message();
        }
        EXPECT_TRUE(entries().empty());
    }
}
