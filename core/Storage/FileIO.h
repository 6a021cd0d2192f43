#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace VelkoCore {

// Writes bytes to a temporary file beside target, flushes it to disk and renames it over target,
// so a reader sees either the complete old file or the complete new one. The file is a bundle's
// and so readable by the user alone (0600), whatever the umask. On failure the target is
// untouched and the temporary file is gone. Throws MessageError with the system's reason.
void writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

// Reads a regular file whole. Anything else (a directory, a FIFO, a device) and files larger than
// maxBytes are refused rather than read, so a stray entry can neither hang nor exhaust memory.
// Throws MessageError.
std::string readFile(const std::filesystem::path& path, std::uintmax_t maxBytes);

// How placeFile gave a file its bytes.
enum class Placement { reflink, hardLink, copy };

// Makes `to`, which must not exist, hold the bytes of `from` without ever writing `from`: a
// reflink (FICLONE) where the filesystem shares blocks between files, else a hard link when
// `mayLink` (only for a file that lives as briefly as the run and is never written), else a copy.
// Removing `to` afterwards leaves `from` as it was. A reflink or a copy is the user's alone
// (0600); a hard link keeps the mode of `from`, which it shares. Throws MessageError.
Placement placeFile(const std::filesystem::path& from, const std::filesystem::path& to, bool mayLink);

// Writes every byte to the descriptor, retrying after signals and short writes. False with errno
// set when the system refuses.
[[nodiscard]] bool writeAll(int fd, std::span<const std::uint8_t> bytes);

// "无法读取「path」：reason" style messages for errno values.
std::string systemErrorText(int error);

// $HOME, or the password database's entry when it is unset; "/" when neither knows.
std::filesystem::path homeDirectory();

// The folder for scratch files, chosen as std::filesystem::temp_directory_path() chooses it (the
// first of TMPDIR, TMP, TEMP, TEMPDIR that is set, else /tmp), without checking it.
std::filesystem::path temporaryDirectory();

// 0 when path is a folder this process may create files in, else the errno value that says why
// not (ENOENT, ENOTDIR, EACCES, EROFS, …). Opens nothing.
int folderWriteError(const std::filesystem::path& path);

} // namespace VelkoCore
