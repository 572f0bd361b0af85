#include "server/handler/config_changes.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pelorn::handler {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

struct Parsed {
  Entries changes;
  std::vector<std::string> unmatched;
};

Parsed parse(std::string_view text) {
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
    const Parsed p = parse(c.line);
    EXPECT_EQ(p.changes, (Entries{{c.type, c.new_value}}));
    EXPECT_TRUE(p.unmatched.empty());
  }
}

}  // namespace
}  // namespace pelorn::handler
