#pragma once

#include <filesystem>

namespace VelkoCLI {

// Checks made before a command does any work, so that it fails at once instead of after decoding,
// rendering and encoding a whole movie. Each throws CLIError.

// `folder` exists and this process may create files in it; else "无法写入「named」：reason", the
// words the export itself would use when it cannot create its output there.
void requireWritableFolder(const std::filesystem::path& folder, const std::filesystem::path& named);
// The same for the folder of an output file, naming the file.
void requireOutputFolder(const std::filesystem::path& output);

// The temporary folder (TMPDIR) exists and takes new files; else
// "临时文件夹「…」不存在或无法写入".
void requireTemporaryFolder();

// A movie path that names something other than a regular file (after following links) is
// refused without being opened: opening a FIFO for reading would wait for a writer forever.
// Returns false when nothing can be examined there (missing, no permission); the import then
// reports it in its own words.
bool requireRegularInput(const std::filesystem::path& input);

} // namespace VelkoCLI
