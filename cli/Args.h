#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace VelkoCLI {

// The argument words split into positional words, option values and switches.
// "-o" is the only short option; "--name value" sets an option (a later one replaces an earlier
// one), the switch names take no value; there is no "=" form and no "--" terminator.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    // Every option name as typed ("-o" as "o"), in order, repeats included.
    std::vector<std::string> optionNames;

    // Never fails. words excludes the program path.
    explicit Args(const std::vector<std::string>& words);

    static bool isSwitch(const std::string& name);
    // Whether some command reads the option or switch (the entry's "help" and "version" too).
    static bool isKnown(const std::string& name);

    // One line per distinct option name that no command reads, in the order typed:
    // "警告：未知选项 --name（是不是 --known？），已忽略", the question only when a known name is
    // close. For "name=value" the two-word form is suggested. Such options stay ignored.
    std::vector<std::string> unknownOptionWarnings() const;

    const std::string* value(const std::string& name) const;
    bool flag(const std::string& name) const { return flags.count(name) > 0; }
    // The option's value as a number by the C-locale strtod rule, nothing when absent; a value that
    // is not a number fails with "--name 需要数字，收到「value」".
    std::optional<double> doubleValue(const std::string& name) const;
};

} // namespace VelkoCLI
