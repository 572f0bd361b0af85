// The static files compiled into the program: a read-only file tree under the top directory
// "assets" (htmx, MVP.css and the two generated stylesheets). Built before main runs and never
// changed, so it is read from any thread without locking.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorn::dist {

// One file of a tree. The bytes live as long as the tree's storage (for AssetsDir(): the
// process).
struct File {
  std::string_view path;  // slash-separated, no leading slash: "assets/css/mvp.css"
  std::string_view data;
  std::string_view media_type;  // the type browsers must see it as; empty: decide by name
};

struct DirEntry {
  std::string name;  // the last path element: "css", "mvp.css"
  bool is_dir = false;
};

// A tree of files whose directories are implied by the files' paths. Paths are given in the
// clean form of fs.ValidPath: no leading or trailing slash, no "." or ".." or empty elements;
// "." (or "") names the root.
class FileTree {
 public:
  // `files` must outlive the tree; their paths must be unique.
  explicit FileTree(std::span<const File> files);

  // The file at `path`, or nullptr when there is none (a directory is not a file).
  const File* Find(std::string_view path) const;
  bool IsDir(std::string_view path) const;
  // The entries directly below directory `path`, sorted by name; nullopt when `path` is not a
  // directory.
  std::optional<std::vector<DirEntry>> ReadDir(std::string_view path) const;

 private:
  std::vector<File> files_;  // sorted by path
};

// The embedded asset tree; its root holds the one directory "assets".
const FileTree& AssetsDir();

}  // namespace pelorn::dist
