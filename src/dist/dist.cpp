/*
 * Answers path lookups over a flat list of files, sorted once by path in the constructor. Find and
 * IsDir binary-search that order and depend on it. ReadDir asks IsDir first, then scans the whole
 * list and derives its entries from what follows the directory's prefix. AssetsDir shares one tree
 * over the embedded table.
 */
#include "dist/dist.h"

#include <algorithm>

#include "dist/embedded_files.h"

namespace pelorn::dist {

namespace {

bool isRoot(std::string_view path) { return path.empty() || path == "."; }

}  // namespace

FileTree::FileTree(std::span<const File> files) : files_(files.begin(), files.end()) {
  std::sort(files_.begin(), files_.end(),
            [](const File& a, const File& b) { return a.path < b.path; });
}

const File* FileTree::Find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  // The search stops at the first path not below `path`, which may be another file.
  if (it == files_.end() || it->path != path) return nullptr;
  return &*it;
}

bool FileTree::IsDir(std::string_view path) const {
  if (isRoot(path)) return true;
  // The slash keeps "assets/cs" from matching "assets/css/mvp.css".
  const std::string prefix = std::string(path) + "/";
  // The first path not below `prefix` sorts before it, so the first one at or after it decides.
  auto it = std::lower_bound(files_.begin(), files_.end(), prefix,
                             [](const File& f, const std::string& p) { return f.path < p; });
  return it != files_.end() && it->path.starts_with(prefix);
}

std::optional<std::vector<DirEntry>> FileTree::ReadDir(std::string_view path) const {
  if (!IsDir(path)) return std::nullopt;
  const std::string prefix = isRoot(path) ? std::string() : std::string(path) + "/";
  std::vector<DirEntry> entries;
  for (const File& f : files_) {
    if (!f.path.starts_with(prefix)) continue;
    const std::string_view rest = f.path.substr(prefix.size());
    // For "assets", the file "assets/css/mvp.css" leaves "css/mvp.css": the slash at 3 yields
    // directory "css". With no slash, substr takes the whole rest as a file name.
    const auto slash = rest.find('/');
    entries.push_back({std::string(rest.substr(0, slash)), slash != std::string_view::npos});
  }
  // Path order is not name order ("a-b/x" sorts before "a/x"), and a directory appears once
  // per file below it.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const DirEntry& a, const DirEntry& b) { return a.name == b.name; }),
                entries.end());
  return entries;
}

const FileTree& AssetsDir() {
  // Initialised once, on the first call, even when threads race to it.
  static const FileTree tree(EmbeddedFiles());
  return tree;
}

}  // namespace pelorn::dist
