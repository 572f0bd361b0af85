/*
 * Checks lookups and listings in a tree of files keyed by slash-separated path, first on four
 * made-up files and then on the tree that AssetsDir() returns. The small tree settles the path
 * rules: files match exactly, directories follow from the paths of the files below them, and
 * listings are in name order. The asset tests use the same Find and ReadDir to compare names,
 * sizes, opening bytes and media types, and search the stylesheets for the class rules the page
 * needs.
 */
#include "dist/dist.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace pelorn::dist {
namespace {

// Puts a slash after directory names, so one comparison covers names, order and kind: directory
// "deep" and file "x" give {"deep/", "x"}.
std::vector<std::string> names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.is_dir ? e.name + "/" : e.name);
  return out;
}

TEST(FileTree, DirectoriesComeFromFilePaths) {
  // The paths are not sorted, so the tree cannot rely on the order it is given. In byte order '-'
  // comes before '/', which puts "top/a-b/y" ahead of "top/a/x", while the name "a" sorts before
  // "a-b".
  const std::array<File, 4> files = {{{"top/b.txt", "B", ""},
                                      {"top/a/x", "X", ""},
                                      {"top/a-b/y", "Y", ""},
                                      {"top/a/deep/z", "Z", ""}}};
  const FileTree tree(files);

  ASSERT_NE(tree.Find("top/b.txt"), nullptr);
  EXPECT_EQ(tree.Find("top/b.txt")->data, "B");
  // Directories, a bare prefix and paths with an extra slash at either end all miss: Find does not
  // normalize its argument.
  for (const char* not_file : {"top", "top/a", "top/b", "top/b.txt/", "/top/b.txt", "", "nope"}) {
    SCOPED_TRACE(not_file);
    EXPECT_EQ(tree.Find(not_file), nullptr);
  }
  // Both "" and "." name the root.
  for (const char* dir : {"", ".", "top", "top/a", "top/a/deep", "top/a-b"}) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(tree.IsDir(dir));
  }
  // "to" and "top/a/de" are prefixes of real paths but end inside a component, so a plain prefix
  // test would wrongly accept them.
  for (const char* not_dir : {"to", "top/b.txt", "top/a/x", "top/a/de", "other"}) {
    SCOPED_TRACE(not_dir);
    EXPECT_FALSE(tree.IsDir(not_dir));
    EXPECT_FALSE(tree.ReadDir(not_dir).has_value());
  }

  EXPECT_EQ(names(*tree.ReadDir(".")), std::vector<std::string>({"top/"}));
  // Name order, one entry per directory, although path order interleaves "a-b/" with "a/".
  EXPECT_EQ(names(*tree.ReadDir("top")), std::vector<std::string>({"a/", "a-b/", "b.txt"}));
  EXPECT_EQ(names(*tree.ReadDir("top/a")), std::vector<std::string>({"deep/", "x"}));
}

TEST(AssetsDir, HoldsThePinnedFilesAndThePagesScript) {
  const FileTree& tree = AssetsDir();
  EXPECT_EQ(names(*tree.ReadDir(".")), std::vector<std::string>({"assets/"}));
  EXPECT_EQ(names(*tree.ReadDir("assets")), std::vector<std::string>({"css/", "js/"}));
  EXPECT_EQ(names(*tree.ReadDir("assets/css")),
            std::vector<std::string>({"mvp.css", "output@0.0.1.css", "output@dev.css"}));
  EXPECT_EQ(names(*tree.ReadDir("assets/js")),
            std::vector<std::string>({"chart.umd.min.js", "pages.js", "user@example.com"}));

  const File* htmx = tree.Find("assets/js/user@example.com");
  ASSERT_NE(htmx, nullptr);
  // htmx.org 2.0.2's dist/htmx.min.js, byte for byte.
  EXPECT_EQ(htmx->data.size(), 49567u);
  EXPECT_TRUE(htmx->data.starts_with("var htmx=function(){\"use strict\";"));
  EXPECT_EQ(htmx->media_type, "text/javascript; charset=utf-8");

  const File* chart = tree.Find("assets/js/chart.umd.min.js");
  ASSERT_NE(chart, nullptr);
  // chart.js 4.5.1's dist/chart.umd.min.js, byte for byte.
  EXPECT_EQ(chart->data.size(), 208522u);
  EXPECT_TRUE(chart->data.starts_with("/*!\n * Chart.js v4.5.1\n"));
  EXPECT_EQ(chart->media_type, "text/javascript; charset=utf-8");

  const File* pages = tree.Find("assets/js/pages.js");
  ASSERT_NE(pages, nullptr);
  EXPECT_NE(pages->data.find("canvas[data-chart]"), std::string_view::npos);

  const File* mvp = tree.Find("assets/css/mvp.css");
  ASSERT_NE(mvp, nullptr);
  EXPECT_TRUE(mvp->data.starts_with("/* MVP.css v1.14 "));
}

TEST(AssetsDir, StylesheetsHoldTheResetAndExactlyThePageClasses) {
  const File* full = AssetsDir().Find("assets/css/output@dev.css");
  const File* minified = AssetsDir().Find("assets/css/output@0.0.1.css");
  ASSERT_NE(full, nullptr);
  ASSERT_NE(minified, nullptr);
  // Fails if both paths serve the same content or the two files are swapped.
  EXPECT_LT(minified->data.size(), full->data.size());
  for (const File* css : {full, minified}) {
    SCOPED_TRACE(css->path);
    // find gives npos, the largest value, when the text is missing, so this one comparison rejects
    // both a missing banner and one that starts at offset 10 or later.
    EXPECT_LT(css->data.find("tailwindcss v3.4.11 | MIT License"), 10u);
    EXPECT_NE(css->data.find("box-sizing:"), std::string_view::npos) << "no base reset";
    for (const char* cls : {".flex{", ".flex-col{", ".flex-grow{", ".min-h-screen{", ".mt-4{",
                            ".text-5xl{", ".font-bold{", ".text-center{", ".text-indigo-200{"}) {
      std::string rule = cls;
      // Accepts both layouts: ".flex{" as minified and ".flex {" as written out. The brace keeps
      // ".flex" from being satisfied by ".flex-col".
      std::string spaced = rule.substr(0, rule.size() - 1) + " {";
      EXPECT_TRUE(css->data.find(rule) != std::string_view::npos ||
                  css->data.find(spaced) != std::string_view::npos)
          << cls;
    }
    // The footer's classes are on the page but not among the generated ones.
    for (const char* absent : {".fixed", ".p-4", ".bg-gray-100", ".italic"}) {
      // Searched without a brace, so a longer name that starts the same way, such as ".p-40",
      // would fail here as well.
      EXPECT_EQ(css->data.find(absent), std::string_view::npos) << absent;
    }
  }
}

}  // namespace
}  // namespace pelorn::dist
