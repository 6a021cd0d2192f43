#include "Interrupt.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

using VelkoCLI::InterruptScope;

namespace {

// What main does first; in the death tests' children too, since each runs the environments again.
struct Handlers : testing::Environment {
    void SetUp() override { VelkoCLI::installInterruptHandlers(); }
};
[[maybe_unused]] testing::Environment* const handlers = testing::AddGlobalTestEnvironment(new Handlers);

// Signals are handled on a watcher thread, so the stop arrives shortly after the raise: wait for
// it, giving up after two seconds.
bool waitFor(const InterruptScope& scope)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, scope.token(), std::chrono::seconds(2), [] { return false; });
    return scope.interrupted();
}

} // namespace

TEST(InterruptTest, SignalStopsTheInnermostScopeAndThoseAroundIt)
{
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        InterruptScope outer;
        InterruptScope inner;
        std::raise(signal);
        EXPECT_TRUE(waitFor(inner));
        EXPECT_TRUE(outer.interrupted());
    }
}

TEST(InterruptTest, ALaterScopeTakesTheNextSignal)
{
    // The recording's scope ends its wait; the export opened afterwards is cancelled by the next.
    InterruptScope recording;
    std::raise(SIGINT);
    ASSERT_TRUE(waitFor(recording));
    {
        InterruptScope exporting;
        EXPECT_FALSE(exporting.interrupted());
        std::raise(SIGINT);
        EXPECT_TRUE(waitFor(exporting));
    }
    InterruptScope untouched;
    EXPECT_FALSE(untouched.interrupted());
}

TEST(InterruptTest, ASignalDuringCancellationEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            InterruptScope scope;
            std::raise(SIGINT);
            waitFor(scope);
            std::raise(SIGINT);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            std::exit(0);
        },
        testing::ExitedWithCode(1), "错误：已取消");
}

TEST(InterruptTest, WithoutScopeTheDefaultActionHolds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        InterruptScope openedAndClosed;
    }
    EXPECT_EXIT(
        {
            std::raise(SIGTERM);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            std::exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

namespace {

// The file the cleanup removes. A death test's child runs the test body again in a process of
// its own, so the parent's scratch folder reaches it through the environment.
std::filesystem::path registered;
constexpr const char* registeredVariable = "VELKO_INTERRUPT_TEST_FILE";

void removeRegistered()
{
    std::filesystem::remove(registered);
}

} // namespace

TEST(InterruptTest, TheAbruptExitRunsTheCleanupFirst)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::optional<TempDir> scratch;
    if (const char* inherited = std::getenv(registeredVariable)) {
        registered = inherited;
    } else {
        scratch.emplace();
        registered = scratch->path() / "registered";
        setenv(registeredVariable, registered.c_str(), 1);
    }
    std::ofstream(registered) << "x";
    EXPECT_EXIT(
        {
            std::ofstream(registered) << "x";
            VelkoCLI::setAbruptExitCleanup(&removeRegistered);
            InterruptScope scope;
            std::raise(SIGINT);
            waitFor(scope);
            std::raise(SIGTERM);
            std::this_thread::sleep_for(std::chrono::seconds(5));
            std::exit(0);
        },
        testing::ExitedWithCode(1), "错误：已取消");
    unsetenv(registeredVariable);
    EXPECT_FALSE(std::filesystem::exists(registered));
}
