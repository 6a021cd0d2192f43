// Allocation failures while the reader wraps a decoded picture: every FFmpeg frame must have
// exactly one owner at every moment, so whichever allocation fails, it is freed once.

#include "Media/VideoSource.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <unistd.h>

namespace {

// Allocations still allowed before the next one fails; negative: none fails.
std::atomic<int> allocationsBeforeFailure{-1};

} // namespace

// This test program's own global allocator, so that one chosen allocation can fail.
void* operator new(std::size_t size)
{
    if (allocationsBeforeFailure.load() >= 0 && allocationsBeforeFailure.fetch_sub(1) == 0)
        throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

using namespace VelkoCore;
namespace fs = std::filesystem;

TEST(VideoFrameOwnershipTest, AFailedAllocationWhileWrappingAFrameFreesItOnce)
{
    const TempDir scratch;
    const fs::path& dir = scratch.path();
    const fs::path movie = dir / "clip.mp4";
    const std::string command = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc=s=64x48:r=10:d=1 "
                                "-c:v libx264 -bf 0 '" +
                                movie.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const VideoSource source = VideoSource::load(movie);

    // Moving on to the frame at 0.1 s wraps the look-ahead frame at 0.2 s: the holder and its
    // shared count are the allocations here. The first few ones to fail cover both.
    for (int allowed = 0; allowed < 4; ++allowed) {
        SCOPED_TRACE(allowed);
        FrameReader reader = source.makeReader();
        ASSERT_TRUE(reader.image(0));
        allocationsBeforeFailure = allowed;
        std::shared_ptr<const VideoFrame> shown = reader.image(0.15);
        const bool failed = allocationsBeforeFailure.load() < 0;
        allocationsBeforeFailure = -1;
        ASSERT_TRUE(shown);
        EXPECT_NEAR(shown->time(), 0.1, 1e-9);
        // A failure ends the movie where it happened; without one the reader goes on.
        std::shared_ptr<const VideoFrame> last = reader.image(0.95);
        ASSERT_TRUE(last);
        EXPECT_NEAR(last->time(), failed ? 0.1 : 0.9, 1e-9);
        std::vector<std::uint8_t> bgra(32 * 24 * 4);
        last->scaleInto(bgra.data(), 32 * 4, 32, 24);
        EXPECT_EQ(bgra[3], 255);
    }
}
