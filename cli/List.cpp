// list: every recording of the library, newest first, one line each (with --json one JSON object).
#include "Commands.h"
#include "Output.h"

#include "Model/ISODate.h"
#include "Model/JSON.h"
#include "Model/Text.h"
#include "Storage/FileIO.h"
#include "Storage/ProjectBundle.h"

#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace VelkoCLI {

namespace {

struct DateFormatClose {
    void operator()(UDateFormat* format) const { udat_close(format); }
};

// Numeric date with a short time, in the user's locale and the local time zone (TZ).
class DateColumn {
public:
    DateColumn()
    {
        UErrorCode status = U_ZERO_ERROR;
        const std::string locale = VelkoCore::userTimeLocale();
        format_.reset(udat_open(UDAT_SHORT, UDAT_SHORT, locale.empty() ? nullptr : locale.c_str(), nullptr,
                                -1, nullptr, -1, &status));
        if (U_FAILURE(status))
            format_.reset();
    }

    std::string text(VelkoCore::Date date) const
    {
        using namespace std::chrono;
        const double ms = static_cast<double>(duration_cast<milliseconds>(date.time_since_epoch()).count());
        if (!format_)
            return std::to_string(static_cast<long long>(ms / 1000));
        UErrorCode status = U_ZERO_ERROR;
        UChar buffer[128];
        int32_t length = udat_format(format_.get(), ms, buffer, 128, nullptr, &status);
        if (U_FAILURE(status))
            return "";
        char utf8[512];
        int32_t utf8Length = 0;
        status = U_ZERO_ERROR;
        u_strToUTF8(utf8, sizeof utf8, &utf8Length, buffer, length, &status);
        if (U_FAILURE(status))
            return "";
        return std::string(utf8, static_cast<std::size_t>(utf8Length));
    }

private:
    std::unique_ptr<UDateFormat, DateFormatClose> format_;
};

// The "createdAt" text of the bundle's document as written there; the model keeps only the
// instant, and a script comparing with the file wants the same text. A document without one (the
// model then reads the current time) or one that changed since it was listed gives the model's.
std::string storedCreatedAt(const VelkoCore::Library::Entry& entry)
{
    try {
        const nlohmann::json document = VelkoCore::JSON::parse(
            VelkoCore::readFile(entry.bundle.projectURL(), VelkoCore::ProjectBundle::maxProjectBytes));
        if (document.is_object()) {
            const auto it = document.find("createdAt");
            if (it != document.end() && it->is_string()) {
                std::string text = it->get<std::string>();
                if (VelkoCore::parseISODate(text) == entry.project.createdAt)
                    return text;
            }
        }
    } catch (const std::exception&) {
    }
    return VelkoCore::formatISODate(entry.project.createdAt);
}

// One compact JSON object per recording, for scripts.
std::string jsonLine(const VelkoCore::Library::Entry& entry)
{
    const VelkoCore::Project& p = entry.project;
    const nlohmann::json line = {
        {"id", p.id.upperString()},
        {"createdAt", storedCreatedAt(entry)},
        {"duration", p.duration},
        {"starred", p.starred},
        {"title", p.title},
        {"format", std::string(VelkoCore::rawValue(p.exportSettings.format))},
        {"path", entry.bundle.url().string()},
    };
    return VelkoCore::JSON::write(line, VelkoCore::JSON::Layout::compact);
}

} // namespace

void runListCommand(const Args& args)
{
    VelkoCore::Library library(VelkoCore::Library::defaultRoot());
    requireReadableLibrary(library);
    recoverInterruptedRecordings(library);
    if (args.flag("json")) {
        for (const VelkoCore::Library::Entry& entry : library.list())
            writeListing(jsonLine(entry) + "\n");
        return;
    }
    const DateColumn dates;
    for (const VelkoCore::Library::Entry& entry : library.list()) {
        const VelkoCore::Project& p = entry.project;
        char duration[64];
        std::snprintf(duration, sizeof duration, "%5.1f", p.duration);
        writeListing(p.id.upperString().substr(0, 8) + "  " + dates.text(p.createdAt) + "  " + duration +
                     " 秒  " + (p.starred ? "★ " : "") + p.title + "\n");
    }
}

} // namespace VelkoCLI
