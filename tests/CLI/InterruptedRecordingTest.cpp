// A `record` killed with SIGKILL while it records, and what the next `list` makes of its bundle:
// the real executable against a private Xvfb, the movie checked with FFmpeg's own tools.
#include "MovieProbe.h"
#include "TempDir.h"
#include "XvfbTest.h"

#include "Model/InputTracksJSON.h"
#include "Model/ProjectJSON.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

class InterruptedRecordingTest : public VelkoTest::XvfbTest {
protected:
    void SetUp() override
    {
        XvfbTest::SetUp();
        if (IsSkipped())
            return;
        fs::create_directories(dir_.path() / "work");
        library_ = dir_.path() / "data" / "Velko" / "Recordings";
    }

    // velko-cli in the work directory with its own data home; its output goes to <name>.out and
    // <name>.err.
    VelkoTest::Process spawn(const std::vector<std::string>& arguments, const std::string& name)
    {
        const std::vector<std::string> env = {"XDG_DATA_HOME=" + (dir_.path() / "data").string(),
                                              "HOME=" + dir_.path().string(), "LANG=zh_CN.UTF-8",
                                              "PATH=/usr/bin:/bin", "DISPLAY=" + server_->display()};
        VelkoTest::Process velko = VelkoTest::spawn(
            VelkoTest::command(VELKO_CLI_PATH, arguments), env,
            VelkoTest::SpawnOptions::intoFiles(dir_.path() / "work", dir_.path() / (name + ".out"),
                                               dir_.path() / (name + ".err")));
        EXPECT_TRUE(velko.started()) << std::strerror(velko.startError());
        return velko;
    }

    Outcome finish(VelkoTest::Process& velko, const std::string& name)
    {
        const int status = velko.wait();
        return {status, readText(dir_.path() / (name + ".out")), readText(dir_.path() / (name + ".err"))};
    }

    Outcome run(const std::vector<std::string>& arguments, const std::string& name)
    {
        VelkoTest::Process velko = spawn(arguments, name);
        return finish(velko, name);
    }

    // Waits for the recording notice, which comes once capturing runs; false if the process
    // ended or never said it.
    bool recording(VelkoTest::Process& velko, const std::string& name)
    {
        const auto limit = Clock::now() + 20s;
        while (readText(dir_.path() / (name + ".err")).find("● 录制") == std::string::npos) {
            if (velko.poll() || Clock::now() > limit)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::vector<fs::path> bundles() const
    {
        std::vector<fs::path> found;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(library_, error))
            found.push_back(entry.path());
        return found;
    }

    TempDir dir_;
    fs::path library_;
};

} // namespace

TEST_F(InterruptedRecordingTest, AKilledRecordingIsRecoveredByTheNextListUpToShortlyBeforeTheKill)
{
    const auto spawned = Clock::now();
    VelkoTest::Process velko = spawn({"record", "--duration", "120", "--region", "0,0,320,240"}, "record");
    ASSERT_TRUE(recording(velko, "record"));
    const auto started = Clock::now();
    // Two seconds of a changing screen and a moving cursor, then a still screen until the kill:
    // what was recorded of both must survive.
    for (int i = 0; i < 20; ++i) {
        VelkoTest::fillRoot(i % 2 ? 0x3070C0 : 0xC07030);
        ASSERT_TRUE(VelkoTest::xdotool("mousemove " + std::to_string(20 + 10 * i) + " " +
                                       std::to_string(30 + 5 * i)));
        std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(4s);
    const double recordedAtLeast = secondsSince(started);
    velko.kill();
    const double recordedAtMost = secondsSince(spawned);

    ASSERT_EQ(bundles().size(), 1u);
    const fs::path bundle = bundles().front();
    ASSERT_FALSE(fs::exists(bundle / "project.json")) << "the kill came before the recording was finished";

    const Outcome listed = run({"list"}, "list");
    ASSERT_EQ(listed.status, 0) << listed.err;
    ASSERT_TRUE(fs::exists(bundle / "project.json"));
    const VelkoCore::Project project = VelkoCore::decodeProject(readText(bundle / "project.json"));
    const std::string id = project.id.upperString();
    EXPECT_EQ(bundle.filename().string(), id + ".velko");
    EXPECT_EQ(listed.err, "● 找回了一段中断的录制：" + project.title + "（" + id + "）\n");
    EXPECT_EQ(project.title.rfind("区域 ", 0), 0u) << project.title;
    EXPECT_NE(listed.out.find(id.substr(0, 8)), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(project.title), std::string::npos) << listed.out;
    EXPECT_EQ(project.pixelWidth, 320);
    EXPECT_EQ(project.pixelHeight, 240);
    EXPECT_GE(project.duration, recordedAtLeast - 3.0) << "at most a few seconds before the kill are lost";
    EXPECT_LE(project.duration, recordedAtMost);
    EXPECT_FALSE(fs::exists(bundle / "recording.json"));
    EXPECT_FALSE(fs::exists(bundle / "input.journal"));
    EXPECT_TRUE(fs::exists(bundle / "thumb.png"));

    // The movie, by FFmpeg's own tools: every packet decodes (at its own time: the movie's frame
    // rate varies), and it lasts what the project says.
    const fs::path movie = bundle / "capture.mov";
    const VelkoTest::MovieFacts facts = VelkoTest::probe(movie);
    EXPECT_EQ(facts.codec, "h264");
    EXPECT_EQ(facts.width, 320);
    EXPECT_GE(facts.frames, 10) << "the screen changed 20 times";
    EXPECT_NEAR(facts.duration, project.duration, 0.01);
    EXPECT_EQ(VelkoTest::commandOutput("ffmpeg -v error -i '" + movie.string() +
                                       "' -fps_mode passthrough -f null - 2>&1"),
              "");

    // The tracks that were journaled while recording: the cursor's moves.
    EXPECT_TRUE(project.hasCursorTrack);
    const VelkoCore::InputTracks tracks = VelkoCore::decodeInputTracks(readText(bundle / "input.json"));
    EXPECT_GE(tracks.cursor.size(), 5u);
    for (const VelkoCore::CursorSample& sample : tracks.cursor)
        EXPECT_LE(sample.t, project.duration);

    // Recovered once: the next run finds a plain recording, which exports.
    const Outcome again = run({"list"}, "again");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.out, listed.out);
    const Outcome exported = run({"export", id.substr(0, 8), "-o", "clip.gif"}, "export");
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_TRUE(fs::exists(dir_.path() / "work" / "clip.gif"));
}

TEST_F(InterruptedRecordingTest, ARecordingInProgressIsLeftAlone)
{
    VelkoTest::Process velko = spawn({"record", "--duration", "120", "--region", "0,0,320,240"}, "record");
    ASSERT_TRUE(recording(velko, "record"));
    ASSERT_EQ(bundles().size(), 1u);
    const fs::path bundle = bundles().front();

    const std::vector<std::vector<std::string>> others = {
        {"list"}, {"record", "--duration", "0", "--region", "0,0,64,64"}};
    for (const std::vector<std::string>& command : others) {
        SCOPED_TRACE(command.front());
        const Outcome o = run(command, command.front());
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err.find("找回"), std::string::npos) << o.err;
        EXPECT_TRUE(fs::exists(bundle / "recording.json"));
        EXPECT_FALSE(fs::exists(bundle / "project.json"));
        EXPECT_TRUE(fs::exists(bundle / "capture.mov"));
    }

    // Undisturbed, it finishes as usual.
    velko.signal(SIGINT);
    const Outcome o = finish(velko, "record");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::exists(bundle / "project.json"));
    EXPECT_FALSE(fs::exists(bundle / "recording.json"));
    EXPECT_FALSE(fs::exists(bundle / "input.journal"));
}

TEST_F(InterruptedRecordingTest, ABundleWhoseMovieHoldsNoPictureIsRemoved)
{
    // A fragmented movie as a recording writes it, and its header alone (killed before the first
    // fragment reached the disk).
    const fs::path whole = dir_.path() / "whole.mov";
    ASSERT_EQ(std::system(
                  ("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v libx264 -bf 0 -movflags "
                   "frag_keyframe+empty_moov+default_base_moof '" +
                   whole.string() + "'")
                      .c_str()),
              0);
    const std::string bytes = readText(whole);
    const std::size_t firstFragment = bytes.find("moof");
    ASSERT_NE(firstFragment, std::string::npos);
    const std::string header = bytes.substr(0, firstFragment - 4);

    struct Case {
        const char* name;
        std::optional<std::string> movie;
        bool kept;
    };
    const Case cases[] = {
        {"no movie", std::nullopt, false},
        {"an empty file", std::string(), false},
        {"not a movie", std::string("not a movie\n"), false},
        {"the header alone", header, false},
        {"one cut inside a fragment", bytes.substr(0, bytes.size() - 300), true},
        {"a whole movie", bytes, true},
    };
    std::vector<std::pair<const Case*, fs::path>> made;
    for (const Case& c : cases) {
        VelkoCore::Project project;
        project.id = VelkoCore::Uuid::random();
        project.title = std::string("区域 ") + c.name;
        project.createdAt = std::chrono::system_clock::now();
        const fs::path bundle = library_ / (project.id.upperString() + ".velko");
        fs::create_directories(bundle / "cursors");
        std::ofstream(bundle / "recording.json") << VelkoCore::encodeProject(project);
        if (c.movie)
            std::ofstream(bundle / "capture.mov", std::ios::binary) << *c.movie;
        made.emplace_back(&c, bundle);
    }

    const Outcome o = run({"list"}, "list");
    EXPECT_EQ(o.status, 0) << o.err;
    for (const auto& [c, bundle] : made) {
        SCOPED_TRACE(c->name);
        EXPECT_EQ(fs::exists(bundle), c->kept);
        EXPECT_EQ(o.out.find(c->name) != std::string::npos, c->kept) << o.out;
        EXPECT_EQ(o.err.find(c->name) != std::string::npos, c->kept) << o.err;
    }
    // A picture cut off by the kill is left out, the ones before it kept.
    const fs::path cut = made[made.size() - 2].second;
    const VelkoTest::MovieFacts cutFacts = VelkoTest::probe(cut / "capture.mov");
    EXPECT_GE(cutFacts.frames, 1);
    EXPECT_LT(cutFacts.frames, 10);
    EXPECT_EQ(VelkoTest::commandOutput("ffmpeg -v error -i '" + (cut / "capture.mov").string() +
                                       "' -fps_mode passthrough -f null - 2>&1"),
              "");
    const fs::path kept = made.back().second;
    ASSERT_TRUE(fs::exists(kept / "project.json"));
    EXPECT_NEAR(VelkoCore::decodeProject(readText(kept / "project.json")).duration, 1.0, 0.001);
    EXPECT_EQ(VelkoTest::probe(kept / "capture.mov").frames, 10);
}
