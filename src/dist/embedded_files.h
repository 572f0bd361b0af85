// The table that the build generates from the npm packages and the Tailwind output
// (embed_assets.cmake); only dist.cpp reads it.
#pragma once

#include <span>

#include "dist/dist.h"

namespace pelorn::dist {

// Every embedded file; the bytes live for the whole process.
std::span<const File> EmbeddedFiles();

}  // namespace pelorn::dist
