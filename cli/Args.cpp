#include "Args.h"

#include "CLIError.h"

#include "Model/Text.h"

#include <algorithm>
#include <span>
#include <string_view>

namespace VelkoCLI {

namespace {

// The names some command reads. A new option goes into one of these two lists; a switch into
// switchNames only (it takes no value, everything else takes the next word).
constexpr std::string_view switchNames[] = {"no-idle-trim", "no-cursor", "json",
                                            "help",         "keys",      "until-stopped"};
constexpr std::string_view valueOptionNames[] = {
    "o",    "format", "fps",    "width",  "scale",    "quality",      "max-size", "loop",  "speed",
    "trim", "patch",  "region", "window", "duration", "cursor-scale", "version",  "delay",
};

bool listed(std::string_view name, std::span<const std::string_view> names)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbours ("widht" is one step from "width").
std::size_t editDistance(std::string_view a, std::string_view b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The known name nearest to a typed one, when it is close enough to be a slip of the fingers:
// one step for names of up to four letters, two for longer ones; case does not count. The
// earlier listed name wins a tie.
std::optional<std::string_view> nearestKnownName(std::string_view typed)
{
    if (typed.empty() || typed.size() > 64)
        return std::nullopt;
    const std::string lower = VelkoCore::asciiLowercased(typed);
    const std::size_t allowed = lower.size() <= 4 ? 1 : 2;
    std::optional<std::string_view> best;
    std::size_t bestDistance = allowed + 1;
    for (std::span<const std::string_view> names : {std::span<const std::string_view>(valueOptionNames),
                                                    std::span<const std::string_view>(switchNames)})
        for (std::string_view known : names) {
            const std::size_t distance = editDistance(lower, known);
            if (distance < bestDistance) {
                best = known;
                bestDistance = distance;
            }
        }
    return best;
}

std::string spelled(std::string_view name)
{
    return (name == "o" ? "-" : "--") + std::string(name);
}

// What the user probably meant by an unknown name, or nothing.
std::optional<std::string> suggestion(const std::string& name)
{
    const std::size_t equals = name.find('=');
    if (equals == std::string::npos) {
        if (std::optional<std::string_view> known = nearestKnownName(name))
            return spelled(*known);
        return std::nullopt;
    }
    const std::string base = name.substr(0, equals);
    const std::string value = name.substr(equals + 1);
    std::optional<std::string_view> known =
        Args::isKnown(base) ? std::optional<std::string_view>(base) : nearestKnownName(base);
    if (!known)
        return std::nullopt;
    if (Args::isSwitch(std::string(*known)) || value.empty())
        return spelled(*known);
    return spelled(*known) + " " + value;
}

} // namespace

Args::Args(const std::vector<std::string>& words)
{
    std::size_t i = 0;
    while (i < words.size()) {
        const std::string& word = words[i];
        if (word == "-o") {
            // A trailing -o clears an earlier value instead of setting an empty one.
            optionNames.push_back("o");
            if (i + 1 < words.size())
                values["o"] = words[i + 1];
            else
                values.erase("o");
            i += 2;
        } else if (word.size() >= 2 && word[0] == '-' && word[1] == '-') {
            std::string name = word.substr(2);
            optionNames.push_back(name);
            if (isSwitch(name)) {
                flags.insert(name);
                i += 1;
            } else {
                values[name] = i + 1 < words.size() ? words[i + 1] : std::string();
                i += 2;
            }
        } else {
            positional.push_back(word);
            i += 1;
        }
    }
}

bool Args::isSwitch(const std::string& name)
{
    return listed(name, switchNames);
}

bool Args::isKnown(const std::string& name)
{
    return listed(name, switchNames) || listed(name, valueOptionNames);
}

std::vector<std::string> Args::unknownOptionWarnings() const
{
    std::vector<std::string> lines;
    std::set<std::string> warned;
    for (const std::string& name : optionNames) {
        if (isKnown(name) || !warned.insert(name).second)
            continue;
        std::string line = "警告：未知选项 --" + VelkoCore::validUTF8(name);
        if (std::optional<std::string> meant = suggestion(name))
            line += "（是不是 " + VelkoCore::validUTF8(*meant) + "？）";
        lines.push_back(line + "，已忽略");
    }
    return lines;
}

const std::string* Args::value(const std::string& name) const
{
    auto it = values.find(name);
    return it == values.end() ? nullptr : &it->second;
}

std::optional<double> Args::doubleValue(const std::string& name) const
{
    const std::string* text = value(name);
    if (!text)
        return std::nullopt;
    std::optional<double> number = VelkoCore::parseCNumber(*text);
    if (!number)
        throw CLIError("--" + name + " 需要数字，收到「" + *text + "」");
    return number;
}

} // namespace VelkoCLI
