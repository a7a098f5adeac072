// The shared texts against tests/cases/presentation.json, the table the page's tests read too.
#include "present/texts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "preview/preview.h"
#include "test_support.h"

namespace velmora {
namespace {

using nlohmann::json;

// Parsed once, on first use, and shared by the tests. A missing or malformed file makes the parse
// throw, so the test that asked fails instead of passing on an empty table.
const json& cases() {
  static const json table = [] {
    std::ifstream in(test::source_dir() / "tests" / "cases" / "presentation.json");
    return json::parse(in);
  }();
  return table;
}

// The row's text for one front end: its own column, else "all", else none (the front end lacks the case).
std::optional<std::string> expected(const json& row, FrontEnd front) {
  // A front end's own column wins over "all", so a row can hold one shared text and still override
  // it for one side.
  const char* own = front == FrontEnd::Console ? "console" : "native";
  if (row.contains(own)) return row[own].get<std::string>();
  if (row.contains("all")) return row["all"].get<std::string>();
  return std::nullopt;
}

// A whole number of the table, written as a number or, past what the page's numbers hold, as a string.
std::optional<uint64_t> whole(const json& v) {
  // Covers values such as 18446744073709551615, which a JavaScript number cannot hold exactly.
  if (v.is_string()) return std::stoull(v.get<std::string>());
  // The parser marks only whole numbers without a minus sign as unsigned; null, -1 and 1.5 fall
  // through to no value.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  return std::nullopt;  // the page's cases of nothing, negatives and fractions
}

constexpr FrontEnd kFronts[] = {FrontEnd::Console, FrontEnd::Native};
const char* name_of(FrontEnd f) { return f == FrontEnd::Console ? "console" : "native"; }

TEST(SharedTexts, SizesCountsAndDurations) {
  size_t checked = 0;
  // Runs one table through one formatter. The formatter always gets the front end, and the lambdas
  // for texts that do not differ ignore it.
  const auto run = [&](const char* table, const char* field, auto text) {
    for (const json& row : cases()[table]) {
      const auto value = whole(row[field]);
      for (const FrontEnd f : kFronts) {
        const auto want = expected(row, f);
        // Skips rows meant only for the page and front ends the row has no text for; neither adds
        // to checked.
        if (!value || !want) continue;
        EXPECT_EQ(text(*value, f), *want) << table << " " << row[field] << " " << name_of(f);
        ++checked;
      }
    }
  };
  run("size", "bytes", [](uint64_t b, FrontEnd f) { return size_text(b, f); });
  run("count", "n", [](uint64_t n, FrontEnd) { return grouped_count(n); });
  run("duration", "seconds", [](uint64_t s, FrontEnd) { return hms_text(s); });
  // Skipped rows pass silently, so this lower bound catches a table that lost its usable rows.
  // Each front end counts: a row with only "all" adds two.
  EXPECT_GE(checked, 50u);  // the table was found and read
}

TEST(SharedTexts, Speeds) {
  for (const json& row : cases()["speed"]) {
    // Rows without a number are skipped. The others must carry a text for both front ends, since
    // the result of expected is dereferenced unchecked.
    if (!row["mbps"].is_number()) continue;
    for (const FrontEnd f : kFronts)
      EXPECT_EQ(speed_text(row["mbps"].get<double>()), *expected(row, f)) << row["mbps"] << " " << name_of(f);
  }
}

TEST(SharedTexts, WhatAScanFoundAndCouldNotRead) {
  for (const json& row : cases()["scanFound"])
    EXPECT_EQ(scan_found_text(row["files"].get<uint64_t>(), row["deleted"].get<uint64_t>()), row["all"])
        << row;
  // "damageNotes" is optional in a row and defaults to none. The temporary vector lives until the
  // comparison ends, so the span made from it stays valid during the call.
  for (const json& row : cases()["scanLoss"])
    for (const FrontEnd f : kFronts)
      EXPECT_EQ(scan_loss_text(row["badSectors"].get<uint64_t>(), row["damagedRecords"].get<uint64_t>(), f,
                               row.value("damageNotes", std::vector<std::string>{})),
                *expected(row, f))
          << row << " " << name_of(f);
}

TEST(SharedTexts, WhatADeletedFileLostToALaterOne) {
  for (const json& row : cases()["reusedSpace"])
    EXPECT_EQ(reused_space_text(row["percent"].get<uint8_t>()), row["all"]) << row;
}

TEST(SharedTexts, WhereTheBytesThatAreNotOnThisDiskAre) {
  // Maps the table's words to enumerators. The lookup uses at, so a place in the table that is
  // unknown here throws and fails the test.
  const std::map<std::string, DataPlace> places = {{"cloud", DataPlace::Cloud},
                                                   {"deduplicated", DataPlace::Deduplicated},
                                                   {"hsm", DataPlace::Hsm},
                                                   {"elsewhere", DataPlace::Elsewhere}};
  for (const json& row : cases()["elsewhereText"])
    EXPECT_EQ(data_elsewhere_text(places.at(row["place"]), row["percent"].get<uint8_t>()), row["all"]) << row;
}

TEST(SharedTexts, PhaseLabelsInTheEnumerationsOrder) {
  const json& rows = cases()["phase"];
  // The row index is cast to ScanPhase below, so the rows must follow the enumeration's order. A
  // wrong count stops the test before a value outside the enumerators is made.
  ASSERT_EQ(rows.size(), 8u);
  for (size_t p = 0; p < rows.size(); ++p)
    for (const FrontEnd f : kFronts)
      EXPECT_EQ(scan_phase_label(static_cast<ScanPhase>(p), f), *expected(rows[p], f))
          << rows[p]["phase"] << " " << name_of(f);
}

TEST(SharedTexts, ConfidenceBandsAndTheGoodVerdict) {
  // Indexed by the numeric value of ConfidenceBand, High = 0 to Low = 2, so this order must follow
  // the enumeration.
  const char* bands[] = {"high", "medium", "low"};
  for (const json& row : cases()["confidence"])
    EXPECT_EQ(bands[static_cast<int>(confidence_band(row["confidence"].get<int>()))],
              row["all"].get<std::string>())
        << row["confidence"];
  for (const json& row : cases()["verdict"]) {
    const auto percent = row["repairability"].get<uint8_t>();
    // The unary plus in the message prints the uint8_t as a number instead of a character.
    EXPECT_EQ(repairability_good(percent) ? "good" : "not good", row["all"].get<std::string>()) << +percent;
    // The label says good exactly when the verdict is.
    const std::string_view label = repairability_label(percent);
    // Compares both ways: a good percentage must get one of these two labels, and any other
    // percentage must get neither.
    EXPECT_EQ(label == "可修復率良好" || label == "可修復率極高", repairability_good(percent)) << label;
  }
}

TEST(SharedTexts, StartupQuery) {
  const json& want = cases()["startupQuery"];
  // The checks include fields startup_query leaves alone, such as deletedOnly, keyword and
  // minConfidence, so a changed default in Query shows up here.
  const Query q = startup_query();
  EXPECT_EQ(q.restorableOnly, want["restorableOnly"].get<bool>());
  EXPECT_EQ(q.deletedOnly, want["deletedOnly"].get<bool>());
  EXPECT_EQ(q.sortBy, want["sortBy"].get<std::string>());
  EXPECT_EQ(q.sortDesc, want["sortDesc"].get<bool>());
  EXPECT_EQ(q.keyword, want["keyword"].get<std::string>());
  EXPECT_EQ(q.minConfidence, want["minConfidence"].get<uint8_t>());
}

TEST(SharedTexts, HexLinesLineUpWithTheHeader) {
  const std::string header = cases()["hexHeader"]["native"];
  EXPECT_EQ(kHexHeader, header);
  // "ASCII" starts at index 61 and has five letters, so nothing may follow it: 61 + 5 = 66.
  ASSERT_EQ(kHexHeader.size(), 66u);
  EXPECT_EQ(kHexHeader.find("ASCII"), 61u);  // column 62
  for (const json& row : cases()["hexLine"]) {
    const HexRow hex{row["offset"].get<uint64_t>(), row["hex"].get<std::string>(),
                     row["ascii"].get<std::string>()};
    // The first bar found in the line is the opening one, because only the offset, the hex values
    // and padding come before it; a bar among the row's characters cannot be mistaken for it.
    const std::string line = hex_line(hex);
    EXPECT_EQ(line, row["native"].get<std::string>());
    // The bar stands just before the header's ASCII, so every row's characters start under it.
    EXPECT_EQ(line.find('|') + 1, kHexHeader.find("ASCII")) << line;
  }
}

}  // namespace
}  // namespace velmora
