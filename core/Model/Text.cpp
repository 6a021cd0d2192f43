#include "Text.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace VelkoCore {

namespace {

// Length of the space separator or tab at the front of text, 0 when there is none.
// The set is Unicode's Zs category plus the tab.
std::size_t leadingSpace(std::string_view text)
{
    if (text.empty())
        return 0;
    unsigned char c0 = static_cast<unsigned char>(text[0]);
    if (c0 == ' ' || c0 == '\t')
        return 1;
    if (text.size() >= 2 && c0 == 0xC2 && static_cast<unsigned char>(text[1]) == 0xA0)
        return 2; // U+00A0
    if (text.size() >= 3) {
        unsigned char c1 = static_cast<unsigned char>(text[1]);
        unsigned char c2 = static_cast<unsigned char>(text[2]);
        if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80)
            return 3; // U+1680
        if (c0 == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xAF))
            return 3; // U+2000..U+200A, U+202F
        if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F)
            return 3; // U+205F
        if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80)
            return 3; // U+3000
    }
    return 0;
}

std::size_t trailingSpace(std::string_view text)
{
    for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        if (text.size() >= len && leadingSpace(text.substr(text.size() - len)) == len)
            return len;
    }
    return 0;
}

locale_t cLocale()
{
    // Created once and never freed: strtod_l needs a locale that outlives every call, and the C
    // locale keeps "." as the decimal point whatever the user's locale says.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

} // namespace

std::string_view trimSpaces(std::string_view text)
{
    while (std::size_t n = leadingSpace(text))
        text.remove_prefix(n);
    while (std::size_t n = trailingSpace(text))
        text.remove_suffix(n);
    return text;
}

std::optional<double> parseCNumber(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    unsigned char first = static_cast<unsigned char>(text[0]);
    if (first == ' ' || (first >= '\t' && first <= '\r'))
        return std::nullopt;
    std::string copy(text); // strtod needs a terminator; an embedded NUL then counts as trailing text
    char* end = nullptr;
    double value = strtod_l(copy.c_str(), &end, cLocale());
    if (end != copy.c_str() + copy.size() || end == copy.c_str())
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> truncatedInt64(double value)
{
    const double whole = std::trunc(value);
    // 2^63 is exact as a double; NaN fails both tests.
    if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0))
        return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

std::string asciiLowercased(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string validUTF8(std::string_view bytes)
{
    // Maximal-subpart replacement (Unicode 15, 3.9): a valid prefix of a sequence that breaks off
    // becomes one U+FFFD, every other bad byte one U+FFFD each.
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < bytes.size()) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                          : c >= 0xE0 && c <= 0xEF ? 3
                          : c >= 0xF0 && c <= 0xF4 ? 4
                                                   : 0;
        // Allowed range of the second byte excludes overlong forms, surrogates and > U+10FFFF.
        unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
        std::size_t k = 1;
        while (len > 0 && k < len && i + k < bytes.size()) {
            unsigned char cc = byte(i + k);
            if (k == 1 ? (cc < lo || cc > hi) : (cc & 0xC0) != 0x80)
                break;
            ++k;
        }
        if (len > 0 && k == len) {
            out.append(bytes.substr(i, len));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i += len > 0 ? k : 1;
    }
    return out;
}

std::string userTimeLocale()
{
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string id(value, std::strcspn(value, ".@"));
        if (id == "C" || id == "POSIX")
            return "en_US_POSIX";
        return id;
    }
    return "";
}

} // namespace VelkoCore
