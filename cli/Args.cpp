#include "Args.h"

#include "CLIError.h"

#include "Model/Text.h"

namespace VelkoCLI {

Args::Args(const std::vector<std::string>& words)
{
    std::size_t i = 0;
    while (i < words.size()) {
        const std::string& word = words[i];
        if (word == "-o") {
            // A trailing -o clears an earlier value instead of setting an empty one.
            if (i + 1 < words.size())
                values["o"] = words[i + 1];
            else
                values.erase("o");
            i += 2;
        } else if (word.size() >= 2 && word[0] == '-' && word[1] == '-') {
            std::string name = word.substr(2);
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
    return name == "no-idle-trim" || name == "no-cursor" || name == "json" || name == "help" ||
           name == "keys";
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
