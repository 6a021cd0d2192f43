// Build step of the man page: groff 1.22 breaks lines only at spaces, and Chinese has none, so
// a paragraph of it would run past the terminal's edge ("can't break line"). This filter puts
// the zero-width break point \: after each CJK character of the text lines of a roff page
// (reading standard input, writing standard output). No break goes before a closing mark
// (，。）」…) or after an opening one (（「“), where Chinese typesetting forbids it. Request
// lines are left alone; after .TH, which turns hyphenation back on, it is switched off again.
#include <cstdio>
#include <iostream>
#include <string>

namespace {

// The code point starting at text[i] and its length in bytes (malformed bytes count as one).
char32_t decode(const std::string& text, std::size_t i, std::size_t& length)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + length > text.size())
        length = 1;
    if (length == 1)
        return lead;
    char32_t c = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        c = (c << 6) | (byte(i + k) & 0x3F);
    return c;
}

bool isWide(char32_t c)
{
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

bool isOpening(char32_t c)
{
    return c == U'（' || c == U'「' || c == U'『' || c == U'《' || c == U'〈' || c == U'【' || c == U'“';
}

bool isClosing(char32_t c)
{
    return c == U'，' || c == U'。' || c == U'、' || c == U'：' || c == U'；' || c == U'！' || c == U'？' ||
           c == U'）' || c == U'」' || c == U'』' || c == U'》' || c == U'〉' || c == U'】' || c == U'”' ||
           c == U'…';
}

std::string withBreaks(const std::string& line)
{
    std::string out;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t length = 0;
        const char32_t c = decode(line, i, length);
        out.append(line, i, length);
        i += length;
        if (i >= line.size() || !(isWide(c) || isClosing(c)) || isOpening(c))
            continue;
        std::size_t nextLength = 0;
        const char32_t next = decode(line, i, nextLength);
        if (next != U' ' && !isClosing(next))
            out += "\\:";
    }
    return out;
}

} // namespace

int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        const bool request = !line.empty() && (line[0] == '.' || line[0] == '\'');
        std::cout << (request ? line : withBreaks(line)) << '\n';
        if (line.rfind(".TH ", 0) == 0)
            std::cout << ".nh\n";
    }
    return std::cout.good() ? 0 : 1;
}
