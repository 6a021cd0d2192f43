#pragma once

#include "InputTracks.h"

#include <string>
#include <string_view>

namespace VelkoCore {

// The "input.json" document: one line, keys sorted, a sample's "c" left out when absent.
std::string encodeInputTracks(const InputTracks& tracks);

// Missing lists are empty and a missing schemaVersion is 1; a missing key inside an element or a
// wrong type fails the whole read (JSON::DecodingError).
InputTracks decodeInputTracks(std::string_view bytes);

} // namespace VelkoCore
