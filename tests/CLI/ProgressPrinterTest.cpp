#include "ProgressPrinter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using VelkoCLI::ProgressPrinter;

namespace {

// Collects what a printer writes, as the terminal would receive it.
struct Capture {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* file = open_memstream(&buffer, &size);

    ~Capture()
    {
        if (file)
            std::fclose(file);
        std::free(buffer);
    }
    std::string text()
    {
        std::fflush(file);
        return std::string(buffer, size);
    }
};

} // namespace

TEST(ProgressPrinterTest, DrawsOnlyWhenTheDecadeChanges)
{
    struct Case {
        const char* name;
        std::vector<double> reports;
        std::string expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"rising", {0.0, 0.05, 0.09, 0.10, 0.15, 0.2, 1.0}, "\r导出中 10%\r导出中 20%\r导出中 100%"},
        {"nothing below ten percent", {0, 0.01, 0.0999}, ""},
        {"truncates toward zero", {0.199999, 0.299}, "\r导出中 19%\r导出中 29%"},
        {"backwards into an earlier decade is drawn",
         {0.55, 0.31, 0.35, 0.56},
         "\r导出中 55%\r导出中 31%\r导出中 56%"},
        {"non-finite reports are ignored", {nan, 0.42, inf, -inf, 0.47}, "\r导出中 42%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Capture capture;
        ProgressPrinter printer(capture.file);
        for (double r : c.reports)
            printer.show(r);
        EXPECT_EQ(capture.text(), c.expected);
    }
}

TEST(ProgressPrinterTest, ConcurrentReportsDrawEachDecadeOnce)
{
    Capture capture;
    ProgressPrinter printer(capture.file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&printer, t] {
            for (int i = 0; i < 2000; ++i)
                printer.show(0.5 + 0.001 * ((i + t) % 90)); // always within 50..58 %
        });
    for (auto& thread : threads)
        thread.join();
    const std::string text = capture.text();
    // One display, drawn whole.
    ASSERT_EQ(text.rfind('\r'), 0u) << text;
    EXPECT_EQ(text.substr(0, 12), "\r导出中 5");
    EXPECT_EQ(text.back(), '%');
}
