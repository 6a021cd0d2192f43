#pragma once

#include "capture/Recording/RecordingSession.h"

#include "Model/Project.h"
#include "Storage/ProjectBundle.h"

#include <vector>

namespace VelkoCapture {

// Finishes the recordings of `library` that a run killed while it recorded (kill -9, a crash, a
// power cut) left behind: bundles with the note of a recording in progress and no project
// document, which no live process holds. Each becomes a recording as stop() would have made it,
// up to where its movie was complete on disk: the movie gets its index, the duration is the
// movie's, the tracks come from the journal, and the thumbnailer (may be empty) makes the
// thumbnail. A bundle whose movie holds no picture is removed. A bundle locked by a recording
// in progress is not touched, nor one that fails to recover (left for a later run). Never fails;
// returns what it recovered.
std::vector<VelkoCore::Library::Entry>
recoverInterruptedRecordings(const VelkoCore::Library& library,
                             const RecordingSession::Thumbnailer& thumbnailer);

} // namespace VelkoCapture
