// The exports as their readers see them: the CSV through Python's csv module and the XLSX
// through openpyxl (Debian's python3) give back the JSON items, with their types; and an item
// posted to /api/import/vm of a fresh database reads back as it was.
#include <string>
#include <vector>

#include "inventory/items.h"
#include "inventory/read_fixture.h"
#include "inventory/time_text.h"
#include "support/process.h"

namespace pelorn::testing {
namespace {

namespace json = boost::json;
using handler::Handler;

// The fixture's times are offsets from this moment, and the exports are named after it in UTC, so
// changing it changes the expected file names too.
constexpr int64_t kAsOf = 1772366400;  // 2026-03-01T12:00:00Z

// Rows of the CSV file as lists of texts.
constexpr const char* kReadCsv = R"(
import csv, json, sys
with open(sys.argv[1], newline='') as f:
    print(json.dumps(list(csv.reader(f, strict=True))))
)";

// The sheet's layout and its rows, numbers as numbers and dates as RFC 3339 texts.
constexpr const char* kReadXlsx = R"(
import datetime, json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.active
def cell(v):
    if isinstance(v, datetime.datetime):
        v = (v + datetime.timedelta(microseconds=500000)).replace(microsecond=0)
        return {"time": v.strftime('%Y-%m-%dT%H:%M:%SZ')}
    return v
print(json.dumps({"sheets": len(wb.worksheets), "freeze": ws.freeze_panes,
                  "filter": ws.auto_filter.ref, "bold": ws.cell(1, 1).font.b,
                  "rows": [[cell(c.value) for c in row] for row in ws.iter_rows()]}))
)";

// The baseline is the JSON list, not literals: each test reads the same four rows in another form
// and compares them cell by cell with items_.
class ExportTest : public ReadFixture {
 protected:
  void SetUp() override {
    ReadFixture::SetUp();
    // The comma, the quotes and the line feed in the name each force the CSV writer to quote the
    // field, and the inner quotes must be doubled as well.
    const int64_t web = Add(Vm{.name = "web, \"the\" first\nline",
                               .folder = "/dc1/vm/prod",
                               .created = kAsOf - 86400,
                               .vcpus = 2,
                               .disk = 40.5});
    // An hour before kAsOf, so the as-of values (8 vCPUs, pool rp2) differ from the row as created
    // with 2 vCPUs.
    Add(Update{.iid = web, .time = kAsOf - 3600, .vcpus = 8, .pool = "rp2"});
    // Brings in NULL texts, a number 0, and a disk size so small that rounding to a few decimals
    // would turn it into 0.
    Add(Vm{.name = "db",
           .datacenter = std::nullopt,
           .folder = std::nullopt,
           .created = kAsOf - 100,
           .disk = 1e-7,
           .power = 0});
    Add(Vm{.name = "ünïcode", .created = std::nullopt, .ram = std::nullopt, .is_template = 1});
    // Deleted five seconds before kAsOf, so it takes state=all to list it, and the import test
    // leaves it out.
    Add(Vm{.name = "gone", .created = kAsOf - 999, .deleted = kAsOf - 5});
    items_ = AllItems("as_of=" + std::to_string(kAsOf) + "&state=all");
    // A fatal failure in SetUp keeps the test body from running, so no test compares against a
    // short baseline.
    ASSERT_EQ(items_.size(), 4u);
  }

  // In list order: item i is expected in row i + 1 of an export, after the header.
  json::array items_;
};

TEST_F(ExportTest, CsvReadsBackAsTheJsonItems) {
  // CSV can be asked for by parameter or by Accept header, and both must give the same file. The
  // second round leaves a bare "&" at the end of the query, which must not be refused.
  for (const auto& [query, accept] : {std::pair{"format=csv", ""}, {"", "text/csv"}}) {
    const Answer a = Get(&Handler::InventoryList,
                         "as_of=" + std::to_string(kAsOf) + "&state=all&" + query, accept);
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.content_type, "text/csv; charset=utf-8");
    EXPECT_EQ(a.disposition, "attachment; filename=\"inventory-20260301T120000Z.csv\"");
    // CRLF ends every line; the LFs inside the quoted name (and the VM id and the as-of name,
    // its copies) are the only bare ones.
    std::size_t bare = 0;
    for (std::size_t i = 0; i < a.body.size(); ++i) {
      bare += a.body[i] == '\n' && a.body[i - 1] != '\r';
    }
    EXPECT_EQ(bare, 3u);
    EXPECT_TRUE(a.body.ends_with("\r\n"));

    const json::array rows = RunPython(kReadCsv, a.body, "list.csv").as_array();
    const auto columns = inventory::ItemColumns();
    // One row more than the items, for the header; this is checked before the rows are indexed
    // below.
    ASSERT_EQ(rows.size(), items_.size() + 1);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      EXPECT_EQ(rows[0].as_array()[c].as_string(), columns[c].name);
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const json::array& row = rows[i + 1].as_array();
      ASSERT_EQ(row.size(), columns.size());
      for (std::size_t c = 0; c < columns.size(); ++c) {
        const json::value& want = items_[i].at(columns[c].name);
        const std::string got(row[c].as_string());
        // CSV has no null, so a NULL shows as an empty field and cannot be told from an empty text
        // here.
        if (want.is_null()) {
          EXPECT_EQ(got, "") << columns[c].name;
        } else if (want.is_string()) {
          EXPECT_EQ(got, want.as_string()) << columns[c].name;
        } else {
          // Compared exactly, not within a tolerance: the text must hold enough digits to give
          // back the same double, as for 1e-7.
          EXPECT_EQ(std::stod(got), want.to_number<double>()) << columns[c].name;
        }
      }
    }
  }
}

TEST_F(ExportTest, XlsxReadsBackAsTheJsonItemsWithTypes) {
  const Answer a =
      Get(&Handler::InventoryList, "as_of=" + std::to_string(kAsOf) + "&state=all&format=xlsx");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.content_type, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(a.disposition, "attachment; filename=\"inventory-20260301T120000Z.xlsx\"");

  // Not const, because operator[] on a JSON object inserts a null for a missing key; such a null
  // then fails the comparisons below.
  json::object book = RunPython(kReadXlsx, a.body, "list.xlsx").as_object();
  EXPECT_EQ(book["sheets"].as_int64(), 1);
  EXPECT_EQ(book["freeze"], json::value("A2"));
  // AF is column 26 + 6 = 32 and row 5 is the header plus four items, so a column added to
  // ItemColumns or a row added in SetUp changes this range.
  EXPECT_EQ(book["filter"], json::value("A1:AF5"));
  EXPECT_EQ(book["bold"], json::value(true));
  const json::array& rows = book["rows"].as_array();
  const auto columns = inventory::ItemColumns();
  ASSERT_EQ(rows.size(), items_.size() + 1);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    const json::array& row = rows[i + 1].as_array();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      SCOPED_TRACE(columns[c].name);
      const json::value& want = items_[i].at(columns[c].name);
      const json::value& got = row[c];
      if (want.is_null()) {
        EXPECT_TRUE(got.is_null()) << got;
      } else if (columns[c].type == inventory::ColumnType::kTime) {
        // Sheet dates are fractions of a day, so the script rounds to the nearest second (adds
        // half a second, then drops the microseconds) before this exact match.
        EXPECT_EQ(got.at("time"), want);
      } else if (want.is_string()) {
        EXPECT_EQ(got, want);
      } else {
        // A number stored as text in the sheet would fail here.
        ASSERT_TRUE(got.is_number()) << got;
        // Both sides go through double because JSON values of integer and floating kind do not
        // compare equal, even for 2 and 2.0.
        EXPECT_EQ(got.to_number<double>(), want.to_number<double>());
      }
    }
  }
}

TEST_F(ExportTest, ItemsImportIntoAFreshDatabaseAsTheyWere) {
  // A second database beside the fixture's own; it is opened and closed by hand here.
  ReadDb fresh;
  fresh.Open();
  json::array live;  // an import makes a live row
  for (const auto& item : items_) {
    if (item.at("DeletionTime").is_null()) live.push_back(item);
  }
  // Each item is posted whole, just as the list gave it, as-of columns included; the handler is
  // called directly, without a server.
  for (const auto& item : live) {
    http::Request r;
    r.msg.method(boost::beast::http::verb::post);
    r.msg.body() = json::serialize(item);
    http::ResponseWriter w;
    fresh.handler_.VmImport(w, r);
    EXPECT_EQ(w.Status(), 200u) << w.Body();
  }
  const json::array back = fresh.AllItems("as_of=" + std::to_string(kAsOf));
  fresh.Close();
  // Rows are paired by position below, so the counts must match first, and the import must keep
  // the list's order.
  ASSERT_EQ(back.size(), live.size());
  // The import takes these. Its record has no NULLs: it stores a number 0 as NULL and a
  // NULL text as an empty one.
  for (const char* field :
       {"Name", "Vcenter", "VmId", "InitialRam", "PowerState", "CreationTime", "InitialVcpus",
        "ProvisionedDisk", "Folder", "ResourcePool", "Datacenter", "Cluster", "Created"}) {
    for (std::size_t i = 0; i < back.size(); ++i) {
      SCOPED_TRACE(std::string(field) + " of " + json::serialize(back[i].at("Name")));
      const json::value& want = live[i].at(field);
      const json::value& got = back[i].at(field);
      // A NULL Datacenter or Folder, as in "db", comes back as an empty text. A NULL that is still
      // null, such as a missing number, falls through to the plain comparison at the end.
      if (want.is_null() && got.is_string()) {
        EXPECT_EQ(got.as_string(), "");
      } else if (want.is_number() && want.to_number<double>() == 0) {
        EXPECT_TRUE(got.is_null()) << got;
      } else {
        EXPECT_EQ(got, want);
      }
    }
  }
}

}  // namespace
}  // namespace pelorn::testing
