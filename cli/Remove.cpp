// The `rm` flow: moves recordings to the user's trash, which is the undo, so nothing asks first.
#include "CLIError.h"
#include "Commands.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace VelkoCLI {

void runRemoveCommand(const Args& args)
{
    if (args.positional.size() < 2)
        throw CLIError("请给出录制 id 或工程路径");
    // Every operand is looked up and loaded before the first move, so a typo removes nothing.
    std::vector<std::pair<VelkoCore::ProjectBundle, std::string>> targets;
    for (std::size_t i = 1; i < args.positional.size(); ++i) {
        VelkoCore::ProjectBundle bundle = resolveBundle(args.positional[i]);
        const bool named = std::any_of(targets.begin(), targets.end(),
                                       [&](const auto& target) { return target.first == bundle; });
        if (!named) {
            std::string title = bundle.loadProject().title;
            targets.emplace_back(std::move(bundle), std::move(title));
        }
    }
    const VelkoCore::Library library(VelkoCore::Library::defaultRoot());
    for (const auto& [bundle, title] : targets) {
        // An edit or export of this recording in another process finishes first.
        const VelkoCore::ProjectBundle::Lock lock(bundle);
        library.trash(bundle);
        const std::string line = "✓ 已移到废纸篓 " + title + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}

} // namespace VelkoCLI
