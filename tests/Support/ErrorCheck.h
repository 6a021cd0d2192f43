#pragma once

#include "Model/Error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace VelkoTest {

// The error of type E that `f` throws, or nothing when it returns. Any other exception leaves
// through here, and gtest fails the test with it.
template <class E = VelkoCore::Error, class F> std::optional<E> thrown(F&& f)
{
    try {
        f();
    } catch (const E& error) {
        return error;
    }
    return std::nullopt;
}

// Success when `f` throws an E whose message() is exactly `expected`:
//     EXPECT_TRUE(throwsMessage([&] { load(path); }, "读取视频失败：…"));
template <class E = VelkoCore::Error, class F>
testing::AssertionResult throwsMessage(F&& f, std::string_view expected)
{
    const std::optional<E> error = thrown<E>(f);
    if (!error)
        return testing::AssertionFailure() << "no error; expected 「" << expected << "」";
    if (error->message() != expected)
        return testing::AssertionFailure()
               << "the message is 「" << error->message() << "」, expected 「" << expected << "」";
    return testing::AssertionSuccess();
}

} // namespace VelkoTest
