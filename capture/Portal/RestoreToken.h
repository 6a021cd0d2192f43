#pragma once

#include "capture/Recording/CaptureBackend.h"

#include <filesystem>
#include <optional>
#include <string>

// The ScreenCast portal's restore token, kept per user so the dialog is shown only once: with it
// the portal restores the last choice without asking.
namespace VelkoCapture::RestoreToken {

// $XDG_STATE_HOME/Velko (an absolute $XDG_STATE_HOME only), else ~/.local/state/Velko; one file
// per kind of source, since a monitor's token cannot restore a window.
std::filesystem::path location(SourceKind kind);

// The stored token, or nothing when there is none or it is not one the portal could have given
// (anything but letters, digits, '-' and '_', or longer than 256 bytes).
std::optional<std::string> load(SourceKind kind);
// Written atomically with mode 0600. Best effort: a token that cannot be kept only means the
// dialog comes again.
void store(SourceKind kind, const std::string& token);
void drop(SourceKind kind);

} // namespace VelkoCapture::RestoreToken
