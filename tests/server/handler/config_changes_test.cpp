/*
 * Checks how forEachConfigChange turns change text into callbacks: one receives the path and new
 * value of a recognised change, the other a piece that fits no shape. changesOf records both, and
 * three table tests compare the records: spaced changes, then glued or hyphenated ones, then whole
 * texts from sample events. The tables also pin which match wins, since a spaced change found
 * later in a piece is taken over a glued one before it.
 */
#include "server/handler/config_changes.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace pelorn::handler {
namespace {

namespace json = boost::json;

using Entries = std::vector<std::pair<std::string, std::string>>;

struct Parsed {
  // Kept in callback order, so comparisons also check the order of the changes.
  Entries changes;
  std::vector<std::string> unmatched;
};

// The callbacks get string views; copying them into strings lets the result outlive the parsed
// text.
Parsed changesOf(std::string_view text) {
  Parsed p;
  forEachConfigChange(
      text,
      [&](std::string_view type, std::string_view new_value) {
        p.changes.emplace_back(type, new_value);
      },
      [&](std::string_view piece) { p.unmatched.emplace_back(piece); });
  return p;
}

// Lines of the spaced shape `path: old -> new; ` (and the odd texts that shape also matched):
// updates were stored from these groups, so each keeps exactly the entry it always gave.
TEST(ConfigChanges, ShapesMatchedBeforeKeepTheirGroups) {
  // The odd rows fix the limits of each part. The search moves on past an old value with a hyphen,
  // so "config.a: x-y config.b: 1 -> 2;" gives config.b. The first arrow splits, so "a: x -> y ->
  // z;" gives "y -> z", and one blank after it is consumed, so a second stays in the value. The
  // value ends at the first semicolon after the arrow: "a: 1 -> 2;3;" gives 2, while "x: a; y: b
  // -> c;" gives x with c because the old value may hold one.
  const struct {
    std::string name;
    std::string line;
    std::string type;
    std::string new_value;
  } cases[] = {
      {"vcpus", "config.hardware.numCPU: 2 -> 4; ", "config.hardware.numCPU", "4"},
      {"memory", "config.hardware.memoryMB: 4096 -> 8192; ", "config.hardware.memoryMB", "8192"},
      {"flag", "config.memoryHotAddEnabled: true -> false; ", "config.memoryHotAddEnabled",
       "false"},
      {"disk capacity", "config.hardware.device(2000).capacityInKB: 41943040 -> 52428800; ",
       "config.hardware.device(2000).capacityInKB", "52428800"},
      {"quoted values keep their quotes",
       "config.hardware.device(4000).backing.port.portKey: \"4\" -> \"65\"; ",
       "config.hardware.device(4000).backing.port.portKey", "\"65\""},
      {"brackets in the old value",
       "config.hardware.device(2000).backing.fileName: \"[ds1] vm/vm.vmdk\" -> \"[ds1] "
       "vm/vm_1.vmdk\"; ",
       "config.hardware.device(2000).backing.fileName", "\"[ds1] vm/vm_1.vmdk\""},
      {"unset old value, record with hyphens as the new one",
       "config.keyId: <unset> -> (keyId = \"a4e7494f-da55-4917-9d90-560c5078866b\",providerId = "
       "(id = \"KMS\")); ",
       "config.keyId",
       "(keyId = \"a4e7494f-da55-4917-9d90-560c5078866b\",providerId = (id = \"KMS\"))"},
      {"empty list", "config.hardware.device(2000).iofilter: () -> (\"VMW_vmwarevmcrypt_1.0.0\");",
       "config.hardware.device(2000).iofilter", "(\"VMW_vmwarevmcrypt_1.0.0\")"},
      {"quotes in the path", "config.extraConfig(\"nvram\").value: \"a.nvram\" -> \"b.nvram\";",
       "config.extraConfig(\"nvram\").value", "\"b.nvram\""},
      {"colon inside the path", "config.extraConfig(\"a:b\").value: 1 -> 2;",
       "config.extraConfig(\"a:b\").value", "2"},
      {"less-than arrow", "config.x: 1 -< 2;", "config.x", "2"},
      {"hyphen in the new value", "config.name: web01 -> web-01;", "config.name", "web-01"},
      {"arrow inside the new value", "a: x -> y -> z;", "a", "y -> z"},
      {"second blank after the arrow", "a: 1 ->  2;", "a", " 2"},
      {"tab before the arrow", "a: 1\t-> 2;", "a", "2"},
      {"new value ends at the first semicolon", "a: 1 -> 2;3;", "a", "2"},
      {"two changes in one piece give the first",
       "config.hardware.numCPU: 2 -> 4; config.hardware.memoryMB: 1 -> 2;",
       "config.hardware.numCPU", "4"},
      {"semicolon in the old value", "x: a; y: b -> c;", "x", "c"},
      {"hyphen before the arrow skips to a later path", "config.a: x-y config.b: 1 -> 2;",
       "config.b", "2"},
      {"a glued change before a spaced one gives the spaced one",
       "config.a:\"x\"-> \"y\"; config.b: 1 -> 2;", "config.b", "2"},
      {"text around the match", "note config.a: 1 -> 2; trailing", "config.a", "2"},
      {"unicode white space trimmed",
       "\xc2\xa0\xe3\x80\x80"
       "config.name: old -> n\xc3\xa9w;\xe2\x80\xa9",
       "config.name", "n\xc3\xa9w"},
      {"bytes that are not UTF-8", "\xff\xfe: 1 -> \x80;", "\xff\xfe", "\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = changesOf(c.line);
    // Exactly one entry is expected, even where a piece holds two changes.
    EXPECT_EQ(p.changes, (Entries{{c.type, c.new_value}}));
    EXPECT_TRUE(p.unmatched.empty());
  }
}

// The shapes the spaced pattern misses: old values glued to the colon and the arrow, or holding
// hyphens, as vCenter writes them for disks, portgroups and encryption.
TEST(ConfigChanges, GluedAndHyphenatedShapes) {
  // For a glued change the path must start the piece and hold no blank, the old value must not be
  // empty, and a blank after the arrow and a closing semicolon are required; otherwise the piece
  // is unmatched. Quotes shield an arrow: config.annotation:"x -> y"-> "z"; gives "z" with its
  // quotes, not the text after the inner arrow. Leading text shows the difference from the spaced
  // shape: "note config.a: 1 -> 2; trailing" is a change, while note config.a:"x-y"-> "z"; is not.
  const struct {
    std::string name;
    std::string line;
    Entries want;  // empty: the piece stays unmatched
  } cases[] = {
      {"glued quoted values", "config.name:\"a\"-> \"b\";", {{"config.name", "\"b\""}}},
      {"glued number", "config.hardware.numCPU:2-> 4; ", {{"config.hardware.numCPU", "4"}}},
      {"datastore path in brackets",
       "config.hardware.device(2000).backing.fileName:\"[ds1] vm/vm.vmdk\"-> \"[ds1] "
       "vm/vm_1.vmdk\"; ",
       {{"config.hardware.device(2000).backing.fileName", "\"[ds1] vm/vm_1.vmdk\""}}},
      {"hyphen in an unquoted old value",
       "config.annotation: a-b -> c;",
       {{"config.annotation", "c"}}},
      {"hyphens in a quoted old value, spaced",
       "config.hardware.device(4000).backing.port.portgroupKey: \"dvportgroup-1006\" -> "
       "\"dvportgroup-8004\"; ",
       {{"config.hardware.device(4000).backing.port.portgroupKey", "\"dvportgroup-8004\""}}},
      {"arrow inside a quoted old value",
       "config.annotation:\"x -> y\"-> \"z\";",
       {{"config.annotation", "\"z\""}}},
      {"glued unset",
       "config.keyId:<unset> -> (keyId = \"k-1\",providerId = (id = \"KMS\"));",
       {{"config.keyId", "(keyId = \"k-1\",providerId = (id = \"KMS\"))"}}},
      {"record as the old value",
       "config.keyId:(keyId = \"k-1\",providerId = (id = \"KMS\")) -> <unset>;",
       {{"config.keyId", "<unset>"}}},
      {"colon inside a quoted key of the path",
       "config.extraConfig(\"a:b\").value:\"x-y\"-> \"z\";",
       {{"config.extraConfig(\"a:b\").value", "\"z\""}}},
      {"two glued changes give the first",
       "a:\"1-2\"-> \"3\"; b:\"4-5\"-> \"6\";",
       {{"a", "\"3\""}}},
      {"empty old value", "config.a:-> 2;", {}},
      {"no blank after the arrow", "config.a:\"x-y\"->\"z\";", {}},
      {"no semicolon", "config.a:\"x-y\"-> \"z\"", {}},
      {"text before a glued change", "note config.a:\"x-y\"-> \"z\";", {}},
      {"blank in the path", "config a:\"x-y\"-> \"z\";", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = changesOf(c.line);
    EXPECT_EQ(p.changes, c.want);
    // A piece goes to one callback or the other: a row with an empty want expects no change and
    // one unmatched piece.
    EXPECT_EQ(p.unmatched.size(), c.want.empty() ? 1u : 0u);
  }
}

// Every line of the captured "Modified" texts is a change.
TEST(ConfigChanges, EveryLineOfTheCapturesIsAChange) {
  // Expected for both the disk's backing.keyId and config.keyId in the first sample; the nested
  // parentheses must come through whole.
  const std::string kKmsKey =
      "(keyId = \"a4e7494f-da55-4917-9d90-560c5078866b\",providerId = (id = \"KMS\"))";
  const std::string kDatastore = "ds:///vmfs/volumes/5da038ba-e597d618-62f1-ecf4bbd3e0d0/Test VM/";
  const struct {
    std::string file;
    Entries want;
  } cases[] = {
      {"VmReconfiguredEvent.veba-prefilter-unittest.json",
       {{"config.hardware.device(2000).backing.fileName", "\"" + kDatastore + "Test VM_1.vmdk\""},
        {"config.hardware.device(2000).backing.contentId", "\"5a459ada07ea71fed8f3ba28178c333b\""},
        {"config.hardware.device(2000).backing.keyId", kKmsKey},
        {"config.hardware.device(2000).iofilter", "(\"VMW_vmwarevmcrypt_1.0.0\")"},
        {"config.extraConfig(\"nvram\").value", "\"Test VM_1.nvram\""},
        {"config.keyId", kKmsKey}}},
      {"VmReconfiguredEvent.veba-pcli-pg-check.json",
       {{"config.hardware.device(4000).backing.port.portgroupKey", "\"dvportgroup-8004\""},
        {"config.hardware.device(4000).backing.port.portKey", "\"65\""},
        {"config.hardware.device(4000).backing.port.connectionCookie", "193390024"}}},
      {"VmReconfiguredEvent.veba-pagerduty-testdata.json",
       {{"config.memoryHotAddEnabled", "false"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Parsing without an error code throws on bad JSON, and at() throws on an absent key, so a
    // damaged sample fails the test instead of passing unnoticed. sample must stay alive while
    // event is used, because event refers into it.
    const json::value sample = json::parse(
        pelorn::testing::ReadFile(pelorn::testing::SourceDir() / "tests/data/samples" / c.file));
    // Bare events are the vCenter event itself; whole CloudEvents carry it under "data".
    const json::object& event =
        sample.as_object().contains("data") ? sample.at("data").as_object() : sample.as_object();
    const Parsed p = changesOf(event.at("ConfigChanges").at("Modified").as_string());
    // The first sample yields six changes from one text, in this order, whereas two changes within
    // one piece give just the first.
    EXPECT_EQ(p.changes, c.want);
    // front() is evaluated on failure alone, when the list is known to be non-empty.
    EXPECT_TRUE(p.unmatched.empty()) << p.unmatched.front();
  }
}

}  // namespace
}  // namespace pelorn::handler
