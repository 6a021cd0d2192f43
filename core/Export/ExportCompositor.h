#pragma once

// Not part of the Export module's interface; for its .cpp files and tests. The compositor that
// every export (and preview) draws its frames with.

#include "Model/Project.h"
#include "Render/Compositor.h"

namespace VelkoCore::Exporter {

struct Inputs; // Export/Exporter.h

// A compositor for `size`: the edits' cursor style; key captions only when `showKeys`, the edits'
// `keys` and the project's key track all say so; the tracks only when the project has a cursor
// track. Track points map from the captured area: an imported movie's own pixel size, else the
// project's point size.
Compositor makeCompositor(const Inputs& inputs, const Project& project, Size size, bool showKeys);

} // namespace VelkoCore::Exporter
