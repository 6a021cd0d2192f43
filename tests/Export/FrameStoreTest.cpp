#include "Export/FrameStore.h"
#include "ErrorCheck.h"
#include "Export/ExportError.h"
#include "Model/Error.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <random>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using namespace VelkoCore;

namespace {

// A private directory per test, so leftovers of one test cannot hide another's.
class FrameStoreTest : public ::testing::Test {
protected:
    std::vector<fs::path> files() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir_))
            found.push_back(entry.path());
        return found;
    }

    TempDir scratch_;
    fs::path dir_ = scratch_.path();
};

// A 3 × 2 slot whose every byte tells which slot it is and where it sits.
std::vector<std::uint8_t> slot(int k, int width = 3, int height = 2)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width * height * 4));
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(k * 37 + i);
    return bytes;
}

// The files this process holds open that live (or lived) in `dir`, as /proc paths to stat.
std::vector<fs::path> openFilesIn(const fs::path& dir)
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.parent_path() == dir)
            found.push_back(entry.path());
    }
    return found;
}

std::vector<std::uint8_t> read(const FrameStore& store, int index)
{
    std::vector<std::uint8_t> scratch;
    auto view = store.rgba(index, scratch);
    return {view.begin(), view.end()};
}

std::unique_ptr<FrameStore> makeStore(const fs::path& dir, int slots, std::vector<int> order,
                                      std::vector<double> durations)
{
    FrameStore::Writer writer(dir);
    for (int k = 0; k < slots; ++k)
        writer.append(slot(k));
    writer.close();
    return std::make_unique<FrameStore>(std::move(writer), 3, 2, std::move(order), std::move(durations));
}

} // namespace

TEST_F(FrameStoreTest, TheFileHasNoNameAndIsPrivateWhateverTheUmask)
{
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    ::setenv("TMPDIR", dir_.c_str(), 1);
    auto restore = [&] { old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR"); };

    const mode_t mask = ::umask(0277);
    {
        FrameStore::Writer writer;
        ::umask(mask);
        restore();
        EXPECT_EQ(writer.directory(), dir_);
        writer.append(slot(0));
        FrameStore::Writer other(dir_);
        other.append(slot(1));
        EXPECT_TRUE(files().empty());
        const std::vector<fs::path> open = openFilesIn(dir_);
        ASSERT_EQ(open.size(), 2u);
        for (const fs::path& file : open) {
            struct stat info {};
            ASSERT_EQ(::stat(file.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u);
            EXPECT_GT(info.st_size, 0);
            EXPECT_EQ(info.st_nlink, 0u);
        }
        EXPECT_EQ(writer.count(), 1);
        EXPECT_GT(writer.storedBytes(), 0u);
    }
    ::umask(mask);
    restore();
    EXPECT_TRUE(openFilesIn(dir_).empty());
}

TEST_F(FrameStoreTest, AnAbruptExitLeavesNothingBehind)
{
    struct Case {
        const char* name;
        bool store;
    };
    for (const Case c : {Case{"while writing", false}, Case{"while reading", true}}) {
        SCOPED_TRACE(c.name);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FrameStore::Writer writer(dir_);
            for (int k = 0; k < 4; ++k)
                writer.append(slot(k, 64, 64));
            std::unique_ptr<FrameStore> store;
            if (c.store)
                store = std::make_unique<FrameStore>(std::move(writer), 64, 64, std::vector<int>{0, 1, 2, 3},
                                                     std::vector<double>(4, 0.1));
            ::raise(SIGKILL);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        EXPECT_TRUE(files().empty());
    }
}

TEST_F(FrameStoreTest, UnfinishedWriterReleasesItsPartialFile)
{
    try {
        FrameStore::Writer writer(dir_);
        writer.append(slot(0));
        ASSERT_EQ(openFilesIn(dir_).size(), 1u);
        throw CancelledError();
    } catch (const CancelledError&) {
    }
    EXPECT_TRUE(openFilesIn(dir_).empty());
    EXPECT_TRUE(files().empty());
}

TEST_F(FrameStoreTest, AMissingDirectoryIsNamedInTheError)
{
    const fs::path missing = dir_ / "missing";
    const auto error = VelkoTest::thrown<MessageError>([&] { FrameStore::Writer writer(missing); });
    ASSERT_TRUE(error) << "created a file in a missing directory";
    EXPECT_EQ(error->message().rfind("无法创建临时帧文件「" + missing.string() + "」：", 0), 0u)
        << error->message();
}

TEST_F(FrameStoreTest, RoomCheckNamesTheFolderWhatIsNeededAndWhatIsFree)
{
    FrameStore::checkRoom(dir_, 1);
    const auto error =
        VelkoTest::thrown<MessageError>([&] { FrameStore::checkRoom(dir_, std::uint64_t{1} << 62); });
    ASSERT_TRUE(error) << "4 EB fit";
    EXPECT_TRUE(std::regex_match(
        error->message(), std::regex("临时文件夹「" + dir_.string() +
                                     "」空间不足：需要约 [0-9.]+ [kMGTPE]?B，只有 [0-9.]+ [kMGTPE]?B 可用")))
        << error->message();
    // Unknown space is left to the writer to report.
    FrameStore::checkRoom(dir_ / "missing", std::uint64_t{1} << 62);
}

TEST_F(FrameStoreTest, SharedSlotsAreReadBackByOutputIndex)
{
    auto store = makeStore(dir_, 3, {0, 1, 2, 1}, {0.1, 0.1, 0.12, 0.1});
    EXPECT_EQ(store->count(), 4);
    EXPECT_EQ(store->width(), 3);
    EXPECT_EQ(store->height(), 2);
    EXPECT_EQ(store->slotCount(), 3);
    EXPECT_EQ(read(*store, 0), slot(0));
    EXPECT_EQ(read(*store, 1), slot(1));
    EXPECT_EQ(read(*store, 2), slot(2));
    EXPECT_EQ(read(*store, 3), slot(1));
    EXPECT_DOUBLE_EQ(store->duration(2), 0.12);

    RGBAImage picture = store->image(3);
    EXPECT_EQ(picture.width, 3);
    EXPECT_EQ(picture.height, 2);
    EXPECT_EQ(picture.pixels, slot(1));
}

TEST_F(FrameStoreTest, TotalDurationIsTheSumOfTheFrameDurations)
{
    EXPECT_NEAR(makeStore(dir_, 3, {0, 1, 2}, {0.1, 0.1, 0.12})->totalDuration(), 0.32, 1e-12);
    EXPECT_EQ(makeStore(dir_, 0, {}, {})->totalDuration(), 0.0);
}

TEST_F(FrameStoreTest, ReleasingTheStoreReleasesTheFile)
{
    auto store = makeStore(dir_, 2, {0, 1}, {0.1, 0.1});
    ASSERT_EQ(openFilesIn(dir_).size(), 1u);
    store.reset();
    EXPECT_TRUE(openFilesIn(dir_).empty());
    EXPECT_TRUE(files().empty());
}

TEST_F(FrameStoreTest, TruncatedSlotFailsWithTheOutputIndexAndLeavesTheRestReadable)
{
    FrameStore::Writer writer(dir_);
    writer.append(slot(0));
    writer.append(slot(1));
    auto half = slot(2);
    half.resize(half.size() / 2);
    writer.append(half);
    writer.close();
    // Output frame 3 shows the cut slot 2; frame 4 shows slot 5, which is not in the file at all.
    FrameStore store(std::move(writer), 3, 2, {0, 1, 0, 2, 5}, {0.1, 0.1, 0.1, 0.1, 0.1});

    struct Case {
        int index;
        const char* message;
    };
    for (Case c : {Case{3, "第 4 帧数据不完整"}, Case{4, "第 5 帧数据不完整"}}) {
        SCOPED_TRACE(c.index);
        const auto error = VelkoTest::thrown<ExportError>([&] { read(store, c.index); });
        EXPECT_TRUE(error) << "read succeeded";
        if (error) {
            EXPECT_EQ(error->kind(), ExportError::Kind::badFrame);
            EXPECT_EQ(error->frameIndex(), c.index);
            EXPECT_EQ(error->message(), c.message);
        }
        // The lock was released on the failing path: the complete slots still read.
        EXPECT_EQ(read(store, 2), slot(0));
        EXPECT_EQ(read(store, 1), slot(1));
    }
}

TEST_F(FrameStoreTest, ConcurrentReadersEachGetTheirOwnSlot)
{
    // Noise does not compress, so every slot stays 16 KiB in the file: large enough that readers
    // sharing one file position would read into each other's slots.
    const int width = 64, height = 64, slots = 8;
    const auto noise = [&](int k) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width * height * 4));
        std::uint32_t state = 0x9E3779B9u * static_cast<std::uint32_t>(k + 1);
        for (std::uint8_t& byte : bytes) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<std::uint8_t>(state >> 24);
        }
        return bytes;
    };
    FrameStore::Writer writer(dir_);
    std::vector<int> order;
    std::vector<std::vector<std::uint8_t>> expected;
    for (int k = 0; k < slots; ++k) {
        expected.push_back(noise(k));
        writer.append(expected.back());
        order.push_back(k);
    }
    writer.close();
    FrameStore store(std::move(writer), width, height, order, std::vector<double>(slots, 0.1));

    // Each reader's reads, in its own order: the index asked for and whether the bytes were its slot.
    constexpr int readers = 4, rounds = 1000;
    std::vector<std::vector<std::pair<int, bool>>> reads(readers);
    std::latch start(readers);
    std::vector<std::thread> threads;
    for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::uint8_t> scratch;
            start.arrive_and_wait(); // all four read at once
            for (int round = 0; round < rounds; ++round) {
                const int index = (round * 3 + t) % slots;
                const auto& want = expected[static_cast<std::size_t>(index)];
                bool same = false;
                try {
                    const auto view = store.rgba(index, scratch);
                    same = std::equal(view.begin(), view.end(), want.begin(), want.end());
                } catch (const std::exception&) {
                    // another reader's bytes do not decompress: a wrong read all the same
                }
                reads[static_cast<std::size_t>(t)].emplace_back(index, same);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < readers; ++t) {
        SCOPED_TRACE("reader " + std::to_string(t));
        const auto& mine = reads[static_cast<std::size_t>(t)];
        ASSERT_EQ(mine.size(), static_cast<std::size_t>(rounds));
        for (int round = 0; round < rounds; ++round) {
            EXPECT_EQ(mine[static_cast<std::size_t>(round)].first, (round * 3 + t) % slots);
            EXPECT_TRUE(mine[static_cast<std::size_t>(round)].second)
                << "read " << round << " of slot " << mine[static_cast<std::size_t>(round)].first;
        }
    }
}

TEST_F(FrameStoreTest, EveryFrameComesBackByteForByteInAnyOrder)
{
    // Kinds of picture a render makes: flat, a gradient, noise that does not compress, repeats.
    const int width = 96, height = 54;
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
    std::mt19937 random(7);
    std::vector<std::vector<std::uint8_t>> slots;
    for (int k = 0; k < 40; ++k) {
        std::vector<std::uint8_t> frame(bytes);
        switch (k % 5) {
        case 0:
            std::fill(frame.begin(), frame.end(), static_cast<std::uint8_t>(k));
            break;
        case 1:
            for (std::size_t i = 0; i < bytes; ++i)
                frame[i] = static_cast<std::uint8_t>(i / 7 + k);
            break;
        case 2:
            for (auto& b : frame)
                b = static_cast<std::uint8_t>(random());
            break;
        default:
            frame = slots.back(); // a picture that stood still
        }
        slots.push_back(std::move(frame));
    }
    FrameStore::Writer writer(dir_);
    std::uint64_t afterRepeats = 0;
    for (int k = 0; k < 40; ++k) {
        const std::uint64_t before = writer.storedBytes();
        writer.append(slots[static_cast<std::size_t>(k)]);
        if (k % 5 >= 3)
            afterRepeats += writer.storedBytes() - before;
    }
    // A repeat is a reference, not a copy; noise cannot shrink, but nothing grows much.
    EXPECT_EQ(afterRepeats, 0u);
    EXPECT_LT(writer.storedBytes(), 8 * (bytes + bytes / 200 + 16) + 32 * bytes / 10);
    std::vector<int> order(120);
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int>(random() % 40);
    FrameStore store(std::move(writer), width, height, order, std::vector<double>(order.size(), 0.1));
    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(read(store, static_cast<int>(i)), slots[static_cast<std::size_t>(order[i])]);
    }
}
