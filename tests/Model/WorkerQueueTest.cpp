#include "Model/BlockingQueue.h"
#include "Model/Worker.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using VelkoCore::BlockingQueue;
using VelkoCore::Worker;

TEST(BlockingQueueTest, CloseLetsTheConsumerDrainAndAbortEndsBothSides)
{
    BlockingQueue<int> queue(4);
    std::vector<int> seen;
    Worker consumer([&](std::stop_token) {
        while (std::optional<int> v = queue.pop())
            seen.push_back(*v);
    });
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(queue.push(i)); // blocks whenever four wait: the consumer makes room
    queue.close();
    consumer.join();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(queue.push(1));

    // A producer waiting on a full queue is released by abort, and what was queued is dropped.
    BlockingQueue<int> full(1);
    ASSERT_TRUE(full.push(1));
    bool pushed = true;
    Worker producer([&](std::stop_token) { pushed = full.push(2); });
    full.abort();
    producer.join();
    EXPECT_FALSE(pushed);
    EXPECT_FALSE(full.pop().has_value());
}

TEST(BlockingQueueTest, TryPushNeverWaitsAndKeepsWhatItCouldNotQueue)
{
    BlockingQueue<std::string> queue(1);
    std::string first = "a", second = "b";
    EXPECT_TRUE(queue.hasRoom());
    ASSERT_TRUE(queue.tryPush(first));
    EXPECT_FALSE(queue.hasRoom());
    EXPECT_FALSE(queue.tryPush(second));
    EXPECT_EQ(second, "b");
    EXPECT_EQ(queue.pop(), "a");
    queue.close();
    EXPECT_FALSE(queue.hasRoom());
    EXPECT_FALSE(queue.tryPush(second));
}

TEST(WorkerTest, JoinRethrowsWhatTheTaskThrewOnce)
{
    Worker worker([](std::stop_token) { throw std::runtime_error("boom"); });
    EXPECT_THROW(
        {
            try {
                worker.join();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "boom");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_NO_THROW(worker.join());
}

TEST(WorkerTest, DestroyingAJoinableWorkerStopsItsTask)
{
    bool stopped = false;
    {
        Worker worker([&](std::stop_token stop) {
            BlockingQueue<int> never(1);
            std::stop_callback wake(stop, [&] { never.abort(); });
            stopped = !never.pop().has_value();
        });
    }
    EXPECT_TRUE(stopped);
}
