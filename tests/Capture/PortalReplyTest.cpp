// The ScreenCast portal's Start reply as our backend reads it: GNOME's, KDE's (whose window
// streams carry no size) and malformed ones. A KDE session cannot run in the suite, so its reply
// is written out here as xdg-desktop-portal-kde 5.27 sends it.
#include "capture/Portal/PortalReply.h"

#include <gtest/gtest.h>

using namespace VelkoCapture::Portal;

namespace {

StartReply parse(const char* text)
{
    GError* error = nullptr;
    GVariant* results = g_variant_parse(G_VARIANT_TYPE_VARDICT, text, nullptr, nullptr, &error);
    EXPECT_TRUE(results) << (error ? error->message : "");
    if (!results) {
        g_error_free(error);
        return {};
    }
    g_variant_ref_sink(results);
    StartReply reply = parseStartReply(results);
    g_variant_unref(results);
    return reply;
}

} // namespace

TEST(PortalReplyTest, ReadsTheStreamWithOrWithoutItsSizeAndPosition)
{
    struct Case {
        const char* name;
        const char* reply;
        std::uint32_t node;
        std::optional<std::int32_t> x, y, width, height;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"GNOME monitor",
         "{'streams': <[(uint32 40, {'id': <'0'>, 'position': <(0, 0)>, 'size': <(640, 480)>, "
         "'source_type': <uint32 1>})]>, 'restore_token': <'72a590da-ba17'>}",
         40, 0, 0, 640, 480, "72a590da-ba17"},
        {"GNOME window (no position)",
         "{'streams': <[(uint32 41, {'id': <'0'>, 'source_type': <uint32 2>, 'size': <(640, 480)>})]>}",
         41,
         {},
         {},
         640,
         480,
         {}},
        {"KDE window (no size)",
         "{'streams': <[(uint32 87, {'source_type': <uint32 2>})]>, 'restore_token': <'kde-1'>}",
         87,
         {},
         {},
         {},
         {},
         "kde-1"},
        {"a size of zero is no size",
         "{'streams': <[(uint32 9, {'position': <(10, 20)>, 'size': <(0, 480)>})]>}",
         9,
         10,
         20,
         {},
         {},
         {}},
        {"a size of the wrong type is no size",
         "{'streams': <[(uint32 9, {'size': <(uint32 640, uint32 480)>})]>}",
         9,
         {},
         {},
         {},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StartReply reply = parse(c.reply);
        ASSERT_TRUE(reply.stream);
        EXPECT_EQ(reply.stream->node, c.node);
        EXPECT_EQ(reply.stream->x, c.x);
        EXPECT_EQ(reply.stream->y, c.y);
        EXPECT_EQ(reply.stream->width, c.width);
        EXPECT_EQ(reply.stream->height, c.height);
        EXPECT_EQ(reply.restoreToken, c.token);
    }
}

TEST(PortalReplyTest, AReplyWithoutAStreamHasNone)
{
    for (const char* text :
         {"{}", "{'streams': <@a(ua{sv}) []>, 'restore_token': <'t'>}", "{'streams': <'not a list'>}"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse(text).stream);
    }
    EXPECT_EQ(parse("{'streams': <@a(ua{sv}) []>, 'restore_token': <'t'>}").restoreToken, "t");
}

TEST(PortalReplyTest, TheSourceTakesItsSizeFromThePortalTheFormatOrTheWindowsPicture)
{
    using VelkoCapture::SourceKind;
    using Size = std::pair<int, int>;
    struct Case {
        const char* name;
        SourceKind kind;
        StartedStream started;
        Size negotiated;
        std::optional<Size> picture;
        VelkoCore::Rect frame;
        double scale;
    };
    const Case cases[] = {
        {"GNOME monitor", SourceKind::monitor, {40, 0, 0, 640, 480}, {640, 480}, {}, {0, 0, 640, 480}, 1},
        {"a monitor at scale 2",
         SourceKind::monitor,
         {40, 640, 0, 640, 480},
         {1280, 960},
         {},
         {640, 0, 640, 480},
         2},
        // mutter: the stream is the monitor's size, the window is the VideoCrop area.
        {"GNOME window",
         SourceKind::window,
         {41, {}, {}, 640, 480},
         {640, 480},
         Size{250, 250},
         {0, 0, 250, 250},
         1},
        {"KDE window without a size",
         SourceKind::window,
         {87, {}, {}, {}, {}},
         {250, 250},
         Size{250, 250},
         {0, 0, 250, 250},
         1},
        {"KDE window before any picture",
         SourceKind::window,
         {87, {}, {}, {}, {}},
         {250, 250},
         {},
         {0, 0, 250, 250},
         1},
        {"a monitor without a size",
         SourceKind::monitor,
         {5, 1920, 0, {}, {}},
         {1920, 1080},
         {},
         {1920, 0, 1920, 1080},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SourceGeometry g = sourceGeometry(c.kind, c.started, c.negotiated, c.picture);
        EXPECT_EQ(g.frame, c.frame);
        EXPECT_EQ(g.scale, c.scale);
    }
}
