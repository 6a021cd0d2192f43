#pragma once

#include "Storage/ProjectBundle.h"

#include <filesystem>
#include <string>
#include <string_view>

// Scratch files and folders that a run makes beside the user's files (aside output files, the
// temporary library of `convert`) and what becomes of them when the run ends without cleaning up
// (kill -9, a crash, the exit a second Ctrl-C takes).
//
// Each scratch name carries its owner's tag, "p<pid>-<8 hex digits>", and the owner holds an
// exclusive flock(2) on the entry for as long as it works on it. A later run removes an entry
// only when it can take that lock itself (no live owner holds it, whatever the pid namespace)
// and the owner is known to be gone: its pid is no running process, or the entry has not changed
// for an hour (the pid has been reused). An entry of another user, a name without a tag (those
// of earlier versions), a symbolic link, or anything on a file system without locks is never
// touched.
namespace VelkoCore::Leftovers {

// The tag for a scratch name made now by this process.
std::string ownerTag();

// Takes the owner's lock on an open scratch entry; best effort (without locks the entry is simply
// never swept).
void holdOwnerLock(int fd);

// Removes the aside files (".<name>.p<pid>-<hex>.tmp") in `directory` whose owner is gone.
// Never fails.
void sweepAsideFiles(const std::filesystem::path& directory);

// Paths that the exit which cannot unwind (the second Ctrl-C) removes before it ends the
// process; folders go with their contents. Registering is cheap; the list is process-wide
// because that exit is.
void removeAtAbruptExit(const std::filesystem::path& path);
void keepAtAbruptExit(const std::filesystem::path& path);
// Removes everything registered. From any thread, but not from a signal handler.
void removeRegisteredNow();

// The temporary library of one `convert`: the hidden folder ".convert-p<pid>-<hex>" in the library
// root holds its imported bundle. The name does not end in ".velko", so `list` and id lookups
// never see it, complete or not. Locked and registered for the abrupt exit while it lives,
// removed with its contents when released. Creating one first sweeps the folders that runs now
// gone left behind.
class ScratchLibrary {
public:
    explicit ScratchLibrary(const Library& library);
    ~ScratchLibrary();
    ScratchLibrary(const ScratchLibrary&) = delete;
    ScratchLibrary& operator=(const ScratchLibrary&) = delete;

    const Library& library() const { return scratch_; }

private:
    Library scratch_;
    UniqueFd lock_; // held until the folder is gone
};

// Removes the ".convert-…" folders in the library root whose owner is gone. Never fails.
void sweepScratchLibraries(const Library& library);

} // namespace VelkoCore::Leftovers
