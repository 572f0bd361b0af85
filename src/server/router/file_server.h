// The static-file server over an embedded tree, with net/http's FileServer behaviour: content
// types by extension, byte ranges, directory listings, canonical slashes, no modification times.
#pragma once

#include <string_view>

#include "dist/dist.h"
#include "server/http/http.h"

namespace pelorn::router {

// Serves the cleaned request path, less its leading slash, from `tree` ("/assets/css/mvp.css"
// is the file "assets/css/mvp.css"). Any method is answered like GET (the server drops the body
// of a HEAD answer).
// `tree` must outlive the handler.
http::Handler FileServer(const dist::FileTree& tree);

// The media type for a file name's extension (case-insensitive), or "" when it has none known.
std::string_view TypeByExtension(std::string_view name);

}  // namespace pelorn::router
