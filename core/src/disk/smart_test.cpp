/*
 * Checks the rating functions against tables of cases, then the whole read path against described
 * machines. The JSON of each case goes through a Python fixture script, run once on the first call
 * of health_blocks, which writes the binary blocks that tests load by case name. Rating tests use
 * those blocks or arrays built in place, and a seeded random run checks that arbitrary content
 * stays within bounds. The HealthFromDisk tests write a machine description pointing at the same
 * block files and call read_smart_report, which covers opening, fallback order and errors.
 */
#include "disk/smart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>

#include "test_support.h"

namespace velmora {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// A file that cannot be opened yields an empty vector rather than a failure here, so a missing
// data block shows up later as a parse error from the rating.
std::vector<std::byte> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(raw.size());
  std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

// Runs the fixture script over `cases` (a JSON object of named cases) into `dir`.
void make_health_blocks(const std::string& cases, const std::filesystem::path& dir) {
  const auto json = dir / "cases.json";
  // The temporary stream is destroyed at the end of this statement, so the text is flushed before
  // the script opens the file.
  std::ofstream(json) << cases;
  // The system interpreter starts fastest; the script needs nothing beyond the standard library.
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // The single quotes keep a path with spaces together as one shell argument.
  const std::string cmd = python + " '" +
                          (test::source_dir() / "tests/fixtures/make_health_blocks.py").string() + "' '" +
                          json.string() + "' '" + dir.string() + "'";
  // A fatal assertion needs a void function and leaves only this helper, so the calling test
  // carries on after a failed script run.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// One row feeds the fixture script and also holds the expected outcome. The name becomes a key in
// one JSON object shared with the NVMe cases, so it must be unique across both tables.
struct AtaCase {
  const char* name;
  // Attribute entries are id, value, worst and raw; threshold entries are id and threshold. So
  // [5,9,9,3] with [5,10] is attribute 5 at value 9, below its threshold of 10, with 3 sectors
  // reallocated.
  const char* values;  // the case's JSON for the fixture script
  SmartHealth health;
  int score;
  const char* summary;  // nullptr: not checked
};

// Every case of the rating rules, as blocks the script writes.
const AtaCase kAtaCases[] = {
    {"healthy", R"({"attributes": [[9,99,99,12000],[5,100,100,0],[197,100,100,0],[194,65,50,35]],
                    "thresholds": [[5,10],[197,0]]})",
     SmartHealth::Good, 100, "健康良好，無壞軌記錄，通電時間 12000 小時（約 500 天）"},
    {"healthy_no_hours", R"({"attributes": [[1,100,100,0]]})", SmartHealth::Good, 100,
     "健康良好，無壞軌記錄，通電時間 0 小時（約 0 天）"},
    {"life_202", R"({"attributes": [[9,99,99,48],[202,70,70,0]]})", SmartHealth::Good, 70, nullptr},
    {"life_231", R"({"attributes": [[231,45,45,0]]})", SmartHealth::Good, 45, nullptr},
    {"life_233_above_score", R"({"attributes": [[5,100,100,8],[233,95,95,0]]})", SmartHealth::Warning, 90,
     nullptr},
    {"hot_60", R"({"attributes": [[194,40,40,60]]})", SmartHealth::Good, 90, nullptr},
    {"warm_59", R"({"attributes": [[194,41,41,59]]})", SmartHealth::Good, 100, nullptr},
    {"later_temperature_wins", R"({"attributes": [[194,40,40,70],[190,55,55,45]]})", SmartHealth::Good, 100,
     nullptr},
    {"temperature_low_byte", R"({"attributes": [[194,40,40,4294967336]]})", SmartHealth::Good, 100, nullptr},
    {"life_then_heat", R"({"attributes": [[231,50,50,0],[194,35,35,65]]})", SmartHealth::Good, 40, nullptr},
    {"reallocated_8", R"({"attributes": [[5,100,100,8]], "thresholds": [[5,10]]})", SmartHealth::Warning, 90,
     "偵測到 8 個重配磁區、0 個待處理磁區 — 建議先建立整碟映像再從映像救援"},
    {"reallocated_150", R"({"attributes": [[5,100,100,150]]})", SmartHealth::Warning, 70, nullptr},
    {"pending_only", R"({"attributes": [[197,100,100,10]]})", SmartHealth::Warning, 80,
     "偵測到 0 個重配磁區、10 個待處理磁區 — 建議先建立整碟映像再從映像救援"},
    {"sum_crosses_decade", R"({"attributes": [[5,100,100,9],[197,100,100,1]]})", SmartHealth::Warning, 80,
     nullptr},
    {"sum_9", R"({"attributes": [[5,100,100,4],[197,100,100,5]]})", SmartHealth::Warning, 90, nullptr},
    {"one_failing_reallocated_3", R"({"attributes": [[5,9,9,3],[9,90,90,100]], "thresholds": [[5,10]]})",
     SmartHealth::Critical, 60,
     "屬性已跌破原廠門檻：Reallocated Sector Count — 請勿繼續直接讀取此碟，立刻建立映像"},
    {"value_equal_threshold_fails", R"({"attributes": [[10,51,51,0]], "thresholds": [[10,51]]})",
     SmartHealth::Critical, 70, "屬性已跌破原廠門檻：Spin Retry Count — 請勿繼續直接讀取此碟，立刻建立映像"},
    {"four_failing_reallocated_5000",
     R"({"attributes": [[1,5,5,0],[5,5,5,5000],[3,5,5,0],[170,5,5,0]],
         "thresholds": [[1,6],[3,21],[5,10],[170,10]]})",
     SmartHealth::Critical, 0,
     "屬性已跌破原廠門檻：Raw Read Error Rate、Reallocated Sector Count、Spin Up Time、Vendor Specific — "
     "請勿繼續直接讀取此碟，立刻建立映像"},
    {"threshold_zero_never_fails", R"({"attributes": [[1,0,0,0],[7,1,1,0]], "thresholds": [[1,0]]})",
     SmartHealth::Good, 100, nullptr},
    {"threshold_of_other_id_ignored", R"({"attributes": [[1,5,5,0]], "thresholds": [[2,50]]})",
     SmartHealth::Good, 100, nullptr},
};

// Declared early because AtaRating uses it, while the definition must follow kNvmeCases, which it
// also reads.
const fs::path& health_blocks();

// Loads the three blocks of a named case and rates them. Either optional block can be withheld,
// which stands for a drive command that failed.
class AtaRating : public ::testing::Test {
 protected:
  static Result<SmartReport> rate(const std::string& name, bool with_identify = true,
                                  bool with_thresholds = true) {
    const auto identify = read_file(health_blocks() / (name + ".identify.bin"));
    const auto data = read_file(health_blocks() / (name + ".data.bin"));
    const auto thresholds = read_file(health_blocks() / (name + ".thresholds.bin"));
    // These spans point into the vectors above, which live until the rating has returned its own
    // report.
    std::optional<std::span<const std::byte>> id, thr;
    if (with_identify) id = std::span<const std::byte>(identify);
    if (with_thresholds) thr = std::span<const std::byte>(thresholds);
    return rate_ata_smart(id, data, thr);
  }
};

TEST_F(AtaRating, StateScoreAndSummaryForEveryCase) {
  for (const auto& c : kAtaCases) {
    SCOPED_TRACE(c.name);
    auto r = rate(c.name);
    // Ends the whole loop, since the lines below read the report; the EXPECT checks let the
    // remaining cases run.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->health, c.health);
    EXPECT_EQ(r->score, c.score);
    EXPECT_EQ(r->source, "ata");
    if (c.summary) EXPECT_EQ(r->summary, c.summary);
  }
}

TEST_F(AtaRating, HeadlineValuesAndRows) {
  auto r = rate("healthy");
  ASSERT_TRUE(r);
  // Comparing an optional with a plain value fails when it is empty, so these lines check presence
  // as well as the number.
  EXPECT_EQ(r->power_on_hours, 12000u);
  EXPECT_EQ(r->reallocated_sectors, 0u);
  EXPECT_EQ(r->pending_sectors, 0u);
  EXPECT_EQ(r->temperature_c, 35);
  // The case has no attribute 12, so this must be empty, unlike the two sector counts, which are
  // present and zero.
  EXPECT_FALSE(r->power_cycles);
  EXPECT_FALSE(r->life_remaining);
  // The identify block is present here, so the answer is false and not empty.
  EXPECT_EQ(r->is_ssd, false);
  ASSERT_EQ(r->attributes.size(), 4u);
  // Attribute 9 has no entry in the threshold block, hence the 0 after the two normalised values.
  EXPECT_EQ(r->attributes[0], (SmartAttribute{9, "Power On Hours", 99, 99, 0, 12000, false, false}));
  EXPECT_EQ(r->attributes[1], (SmartAttribute{5, "Reallocated Sector Count", 100, 100, 10, 0, false, true}));
  EXPECT_EQ(r->attributes[2].name, "Current Pending Sector Count");
  EXPECT_TRUE(r->attributes[2].critical);
  // In this case only the temperature row has a worst value different from its value (65), so it
  // is the row that would expose the two bytes being swapped.
  EXPECT_EQ(r->attributes[3].worst, 50);

  auto later = rate("later_temperature_wins");
  ASSERT_TRUE(later);
  // Slot order decides, not the id: 194 reports 70 first and 190 overwrites it with 45, which also
  // avoids the heat penalty.
  EXPECT_EQ(later->temperature_c, 45);
  auto low_byte = rate("temperature_low_byte");
  ASSERT_TRUE(low_byte);
  EXPECT_EQ(low_byte->temperature_c, 40);  // raw 0x1_0000_0028
  // The row keeps the full raw value, 4294967296 + 40; only the headline temperature is cut to its
  // low byte.
  EXPECT_EQ(low_byte->attributes[0].raw, 4294967336u);

  auto many = rate("four_failing_reallocated_5000");
  ASSERT_TRUE(many);
  // Id 170 is neither in the name table nor in the list of critical ids.
  EXPECT_EQ(many->attributes[3].name, "Vendor Specific");
  EXPECT_FALSE(many->attributes[3].critical);
}

TEST(AtaRatingBuilt, CountersUseLow32BitsAndLbasAreBytes) {
  std::array<std::byte, 512> data{};
  // Writes one slot at the offsets rate_ata_smart reads, using the same number for value and
  // worst. The two bytes after the id stay zero.
  auto slot = [&](int i, uint8_t id, uint8_t value, uint64_t raw) {
    const size_t at = 2 + i * 12;
    data[at] = std::byte{id};
    data[at + 3] = std::byte{value};
    data[at + 4] = std::byte{value};
    // The lowest byte goes first, so 1000 (0x3E8) is stored as E8 03 followed by four zero bytes.
    for (int k = 0; k < 6; ++k) data[at + 5 + k] = std::byte(static_cast<uint8_t>(raw >> (8 * k)));
  };
  // Bits above the low 32 are set on purpose: the hours must still come out as 0x10, which is 16,
  // and the cycles in the next slot as 7.
  slot(0, 9, 100, 0x0000'1234'0000'0010ull);
  slot(1, 12, 100, 0x0000'FFFF'0000'0007ull);
  slot(2, 241, 100, 1000);
  // Slots 3 to 28 are left empty, so this also proves that an empty slot does not end the scan.
  slot(29, 249, 100, 0xFFFF'FFFF'FFFFull);  // the last slot is read, and a later write counter wins
  auto r = rate_ata_smart(std::nullopt, data, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->power_on_hours, 16u);
  EXPECT_EQ(r->power_cycles, 7u);
  // A 48-bit value times 512 stays below 2^57, so the expected product does not wrap either.
  EXPECT_EQ(r->total_bytes_written, 0xFFFF'FFFF'FFFFull * 512);
  EXPECT_EQ(r->attributes.size(), 4u);
  EXPECT_FALSE(r->is_ssd);  // no identify data: no solid-state answer

  // The data block is the one input that must be complete; a short one is an error instead of a
  // weaker report.
  EXPECT_FALSE(rate_ata_smart(std::nullopt, std::span(data).first(100), std::nullopt));
}

TEST_F(AtaRating, MissingIdentifyOrThresholdsDegradeWithoutFailing) {
  // With thresholds the same blocks give Critical and 100 - 30 - 10 = 60. Without them nothing can
  // fail, so only the 3 reallocated sectors count: 100 - 10 = 90.
  auto no_thresholds = rate("one_failing_reallocated_3", true, false);
  ASSERT_TRUE(no_thresholds);
  EXPECT_EQ(no_thresholds->health, SmartHealth::Warning);
  EXPECT_EQ(no_thresholds->score, 90);
  EXPECT_EQ(no_thresholds->attributes[0].threshold, 0);
  EXPECT_FALSE(no_thresholds->attributes[0].failing);

  auto no_identify = rate("healthy", false, true);
  ASSERT_TRUE(no_identify);
  EXPECT_FALSE(no_identify->is_ssd);
}

TEST_F(AtaRating, RotationRateOneMeansSolidState) {
  // These two cases are added inside health_blocks with rotation rates of 1 and 7200; they have no
  // row in kAtaCases.
  for (auto [name, ssd] : {std::pair{"ssd", true}, std::pair{"hdd", false}}) {
    auto r = rate(name);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->is_ssd, ssd) << name;
  }
}

TEST(SmartNames, TableAndFallback) {
  EXPECT_EQ(SMART_ATTRIBUTE_NAMES.size(), 32u);
  EXPECT_EQ(smart_attribute_name(199), "UltraDMA CRC Error Count");
  EXPECT_EQ(smart_attribute_name(249), "NAND Writes");
  // Id 6 falls in a gap of the table, between 5 and 7, so it must reach the fallback.
  EXPECT_EQ(smart_attribute_name(6), "Vendor Specific");
  EXPECT_EQ(smart_health_text(SmartHealth::Unsupported), "unsupported");
  EXPECT_EQ(smart_health_text(SmartHealth::Warning), "warning");
}

TEST(SmartUnsupported, ReportShape) {
  const SmartReport r = unsupported_smart_report();
  EXPECT_EQ(r.health, SmartHealth::Unsupported);
  EXPECT_EQ(r.score, 0);
  EXPECT_EQ(r.source, "none");
  EXPECT_EQ(r.summary, "此裝置不支援 S.M.A.R.T.（USB 外接盒的橋接晶片通常會阻擋 ATA 直通指令）");
  EXPECT_TRUE(r.attributes.empty());
  // Each operand tests whether a value is present, so a stored false or zero would fail this check
  // too.
  EXPECT_FALSE(r.is_ssd || r.temperature_c || r.power_on_hours || r.life_remaining);
}

// ---------------------------------------------------------------------------------------------------------
// NVMe

struct NvmeCase {
  const char* name;
  const char* values;
  SmartHealth health;
  int score;
  // Kept apart from the score because penalties lower only the score: 10 percent used with 3 media
  // errors gives life 90 and score 70.
  int life;
  // The text is compared only when this is not nullptr.
  const char* summary;
};

// Several cases sit on either side of a limit: 342 K is 69 °C and costs nothing, while 343 K is 70
// °C and costs 15 points. In media_errors_floor, 11 - 20 must stop at 0.
const NvmeCase kNvmeCases[] = {
    {"worn_40", R"({"percentage_used": 40, "temperature_k": 318, "available_spare": 100,
                    "spare_threshold": 10, "data_units_written": 2000000, "power_on_hours": 5000,
                    "power_cycles": 300, "unsafe_shutdowns": 12})",
     SmartHealth::Good, 60, 60, "健康良好，壽命剩餘 60%，已寫入 1.0 TB"},
    {"new", R"({"temperature_k": 300, "available_spare": 100, "spare_threshold": 10,
                "data_units_written": 300000})",
     SmartHealth::Good, 100, 100, "健康良好，壽命剩餘 100%，已寫入 0.2 TB"},
    {"critical_04", R"({"critical_warning": 4, "available_spare": 100, "spare_threshold": 10,
                        "percentage_used": 10, "temperature_k": 320})",
     SmartHealth::Critical, 25, 90, "NVMe 回報嚴重警告 (0x04)，備用區塊 100% — 請立刻建立整碟映像後再救援"},
    {"critical_low_life", R"({"critical_warning": 1, "available_spare": 5, "spare_threshold": 10,
                              "percentage_used": 85})",
     SmartHealth::Critical, 15, 15, "NVMe 回報嚴重警告 (0x01)，備用區塊 5% — 請立刻建立整碟映像後再救援"},
    {"spare_below_threshold", R"({"available_spare": 9, "spare_threshold": 10, "percentage_used": 20})",
     SmartHealth::Critical, 80, 80, "NVMe 回報嚴重警告 (0x00)，備用區塊 9% — 請立刻建立整碟映像後再救援"},
    {"used_92", R"({"percentage_used": 92, "available_spare": 100, "spare_threshold": 10})",
     SmartHealth::Warning, 8, 8, "偵測到 0 筆媒體錯誤，壽命已使用 92% — 建議先映像"},
    {"used_90", R"({"percentage_used": 90})", SmartHealth::Warning, 10, 10, nullptr},
    {"used_over_100", R"({"percentage_used": 255})", SmartHealth::Warning, 0, 0, nullptr},
    {"media_errors", R"({"percentage_used": 10, "media_errors": 3})", SmartHealth::Warning, 70, 90,
     "偵測到 3 筆媒體錯誤，壽命已使用 10% — 建議先映像"},
    {"media_errors_floor", R"({"percentage_used": 89, "media_errors": 1})", SmartHealth::Warning, 0, 11,
     nullptr},
    {"hot_70", R"({"temperature_k": 343})", SmartHealth::Good, 85, 100, nullptr},
    {"warm_69", R"({"temperature_k": 342})", SmartHealth::Good, 100, 100, nullptr},
    {"hot_and_worn", R"({"temperature_k": 350, "percentage_used": 95})", SmartHealth::Warning, 0, 5, nullptr},
    {"no_temperature", R"({"percentage_used": 1})", SmartHealth::Good, 99, 99, nullptr},
};

// Every block the tests read, written by the fixture script in one run (a Python start is not free).
const fs::path& health_blocks() {
  // The directory must be initialised before the lambda below writes into it. Both are local
  // statics, so later calls skip the script and only return the path.
  static TempDir dir;
  static const bool made = [] {
    std::string json = "{";
    auto add = [&](const std::string& name, const char* kind, std::string values) {
      // A size above 1 means that an entry already follows the opening brace.
      if (json.size() > 1) json += ",";
      // Inserted just after the brace: {"rotation": 1} becomes {"kind": "ata", "rotation": 1}. The
      // added comma means that each case must have at least one member of its own.
      values.insert(1, std::string(R"("kind": ")") + kind + "\", ");
      json += "\"" + name + "\": " + values;
    };
    for (const auto& c : kAtaCases) add(c.name, "ata", c.values);
    for (const auto& c : kNvmeCases) add(c.name, "nvme", c.values);
    // Attribute 231 at 97 caps an otherwise perfect score, so a report from this case scores 97.
    add("ssd", "ata", R"({"rotation": 1, "thresholds": [[5,10]],
                         "attributes": [[9,99,99,12000],[5,100,100,0],[197,100,100,0],[231,97,97,0]]})");
    add("hdd", "ata", R"({"rotation": 7200, "attributes": [[9,100,100,5]]})");
    add("failing", "ata", R"({"attributes": [[5,9,9,3]], "thresholds": [[5,10]]})");
    json += "}";
    make_health_blocks(json, dir.path());
    return true;
  }();
  (void)made;
  return dir.path();
}

class NvmeRating : public ::testing::Test {
 protected:
  static Result<SmartReport> rate(const std::string& name) {
    // The vector is a temporary that lives until the end of the full expression, so the span stays
    // valid throughout the rating.
    return rate_nvme_health(read_file(health_blocks() / (name + ".nvme.bin")));
  }
};

TEST_F(NvmeRating, StateScoreLifeAndSummaryForEveryCase) {
  for (const auto& c : kNvmeCases) {
    SCOPED_TRACE(c.name);
    auto r = rate(c.name);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->health, c.health);
    EXPECT_EQ(r->score, c.score);
    EXPECT_EQ(r->life_remaining, c.life);
    EXPECT_EQ(r->source, "nvme");
    EXPECT_EQ(r->is_ssd, true);
    // The log has no reallocated-sector count, so the field must be empty and not zero.
    EXPECT_FALSE(r->reallocated_sectors);
    if (c.summary) EXPECT_EQ(r->summary, c.summary);
  }
}

TEST_F(NvmeRating, HeadlineValuesAndNineRows) {
  auto r = rate("worn_40");
  ASSERT_TRUE(r);
  // The case gives 318 K, and 318 - 273 = 45.
  EXPECT_EQ(r->temperature_c, 45);
  EXPECT_EQ(r->power_on_hours, 5000u);
  EXPECT_EQ(r->power_cycles, 300u);
  EXPECT_EQ(r->pending_sectors, 0u);
  EXPECT_EQ(r->total_bytes_written, 2000000ull * 512000);
  const std::vector<SmartAttribute> rows = {
      {1, "Critical Warning", 100, 100, 0, 0, false, true},
      {5, "Available Spare %", 100, 100, 0, 100, false, true},
      {9, "Power On Hours", 100, 100, 0, 5000, false, false},
      {12, "Power Cycle Count", 100, 100, 0, 300, false, false},
      {194, "Composite Temperature", 100, 100, 0, 45, false, false},
      {231, "Percentage Used", 100, 100, 0, 40, false, true},
      {241, "Data Units Written", 100, 100, 0, 2000000, false, false},
      {172, "Media Errors", 100, 100, 0, 0, false, true},
      {173, "Unsafe Shutdowns", 100, 100, 0, 12, false, false},
  };
  // Comparing whole vectors pins the number of rows, their order and each of their fields, so a
  // row added or moved in rate_nvme_health must be changed here too.
  EXPECT_EQ(r->attributes, rows);

  auto cold = rate("no_temperature");
  ASSERT_TRUE(cold);
  EXPECT_FALSE(cold->temperature_c);
  // The row is still written when there is no temperature; it shows 0 while the headline value is
  // empty.
  EXPECT_EQ(cold->attributes[4].raw, 0u);

  auto spare = rate("spare_below_threshold");
  ASSERT_TRUE(spare);
  // Spare 9 is below its threshold of 10, but the warning byte is 0. The two rows must fail
  // independently, although either condition alone makes the drive Critical.
  EXPECT_TRUE(spare->attributes[1].failing);
  EXPECT_FALSE(spare->attributes[0].failing);
  auto worn = rate("used_90");
  ASSERT_TRUE(worn);
  // The row fails from 90 percent used, yet the verdict for this case is only Warning.
  EXPECT_TRUE(worn->attributes[5].failing);
  auto errors = rate("media_errors");
  ASSERT_TRUE(errors);
  // Media errors are reported through the pending-sector field, which the ATA rating fills from
  // attribute 197.
  EXPECT_EQ(errors->pending_sectors, 3u);
  EXPECT_TRUE(errors->attributes[7].failing);
}

TEST(NvmeRatingBuilt, WrittenBytesSaturateAndShortPagesFail) {
  std::array<std::byte, 512> page{};
  for (int i = 0; i < 16; ++i) page[48 + i] = std::byte{0xFF};  // 128-bit counter, low 64 bits all ones
  auto r = rate_nvme_health(page);
  ASSERT_TRUE(r);
  // The product overflows once the counter passes about 3.6e13 units, so it must stick at the
  // maximum instead of wrapping to a small number.
  EXPECT_EQ(r->total_bytes_written, UINT64_MAX);
  // The row holds the unscaled counter, so this is the low 64 bits as read and not a saturated
  // product.
  EXPECT_EQ(r->attributes[6].raw, UINT64_MAX);

  // One byte short of a full page is enough to be refused.
  auto short_page = rate_nvme_health(std::span(page).first(511));
  ASSERT_FALSE(short_page);
  EXPECT_EQ(short_page.error().kind(), CoreError::Kind::Parse);
}

// The rating functions take bytes from a drive: any content must give a bounded report, never a crash.
TEST(HealthRatingRobustness, RandomBlocks) {
  // The fixed seed makes each run produce the same blocks, so a failing round can be repeated.
  std::mt19937 rng(12345);
  std::array<std::byte, 512> a{}, b{}, c{};
  for (int round = 0; round < 2000; ++round) {
    for (auto* block : {&a, &b, &c})
      for (auto& x : *block) x = std::byte(static_cast<uint8_t>(rng()));
    auto ata = rate_ata_smart(std::span<const std::byte>(a), b, std::span<const std::byte>(c));
    // The blocks are full size, so the length checks pass and a report must come back whatever the
    // bytes hold.
    ASSERT_TRUE(ata);
    EXPECT_LE(ata->score, 100);
    // At most one row per slot; slots whose random id is 0 drop out.
    EXPECT_LE(ata->attributes.size(), 30u);
    auto nvme = rate_nvme_health(b);
    ASSERT_TRUE(nvme);
    EXPECT_LE(nvme->score, 100);
  }
}

}  // namespace
}  // namespace velmora

// ---------------------------------------------------------------------------------------------------------
// Reading health data from described disks

namespace velmora {
namespace {

// Gives each test its own directory with a disk image, and a helper that describes the machine
// around that image. A test calls describe before read_smart_report and may call it again to
// switch to another machine.
class HealthFromDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // resize_file needs an existing file, so one byte is written first and the image is then
    // extended to 1 MiB.
    std::ofstream(dir_ / "disk.img").put('\0');
    fs::resize_file(dir_ / "disk.img", 1 << 20);
  }

  // A machine whose disk 0 is described by `disk` (JSON members after the image).
  void describe(const std::string& disk) {
    // The text is pasted after a comma, so it must hold at least one JSON member and no trailing
    // comma.
    std::ofstream(dir_ / "machine.json") << R"({"disks": [{"image": "disk.img", )" << disk << "}]}";
    // emplace destroys the previous scope before it builds the new one, so two descriptions are
    // never held at once.
    scope_.emplace(dir_ / "machine.json");
  }

  static std::string block(const std::string& file) { return (health_blocks() / file).string(); }
  // The description carries the paths of the three block files, not their bytes, so the files must
  // already exist when the disk is read; calling block makes sure of that.
  static std::string ata(const std::string& name) {
    return R"("smart": {"identify": ")" + block(name + ".identify.bin") + R"(", "data": ")" +
           block(name + ".data.bin") + R"(", "thresholds": ")" + block(name + ".thresholds.bin") + R"("})";
  }

  // Declared before scope_, so that it is destroyed after it and the description's directory
  // outlives the scope.
  TempDir dir_;
  std::optional<test::MachineScope> scope_;
};

TEST_F(HealthFromDisk, AtaReportMatchesTheRatingOfItsBlocks) {
  describe(R"("bus": "sata", )" + ata("ssd"));
  auto r = read_smart_report(0, "sata");
  ASSERT_TRUE(r) << r.error().display();
  const auto identify = read_file(health_blocks() / "ssd.identify.bin");
  const auto data = read_file(health_blocks() / "ssd.data.bin");
  const auto thresholds = read_file(health_blocks() / "ssd.thresholds.bin");
  // Rating the same files directly gives the expected report, so a difference can only come from
  // the device path.
  auto expected =
      rate_ata_smart(std::span<const std::byte>(identify), data, std::span<const std::byte>(thresholds));
  ASSERT_TRUE(expected);
  EXPECT_EQ(*r, *expected);
  EXPECT_EQ(r->source, "ata");
  EXPECT_EQ(r->is_ssd, true);
  EXPECT_EQ(r->score, 97);
  // Row 1 is attribute 5; its threshold of 10 shows that the threshold block was read and matched.
  EXPECT_EQ(r->attributes[1].threshold, 10);
}

TEST_F(HealthFromDisk, NoVersionAnswerIsUnsupportedAndStopsThere) {
  // Behind a USB bridge: the version query fails, and an NVMe log is not asked for on a non-NVMe bus.
  describe(R"("bus": "usb", "fail_queries": ["smart_version"], "nvme_health_log": ")" +
           block("worn_40.nvme.bin") + R"(", )" + ata("ssd"));
  auto r = read_smart_report(0, "usb");
  ASSERT_TRUE(r) << r.error().display();
  // Both the log and the ATA blocks are described, so a report from either would differ from this
  // one and fail the comparison.
  EXPECT_EQ(*r, unsupported_smart_report());

  describe(R"("bus": "usb")");  // no S.M.A.R.T. data at all
  auto bare = read_smart_report(0, "usb");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->health, SmartHealth::Unsupported);
}

TEST_F(HealthFromDisk, FallbackOrderByBusType) {
  struct Case {
    const char* name;
    std::string disk;
    const char* bus;
    const char* source;  // nullptr: an error is expected
    const char* error;   // the failed call of the expected Win32 error
  };
  const std::string nvme_log = R"("nvme_health_log": ")" + block("worn_40.nvme.bin") + R"(")";
  // Each row makes chosen queries fail and names the source that must answer. Where both paths
  // fail, the expected error belongs to the path tried second: the ATA read for "nvme", the health
  // log for "sata".
  const Case cases[] = {
      {"nvme bus reads the log", nvme_log + ", " + ata("ssd"), "nvme", "nvme", nullptr},
      {"nvme log fails, ATA answers", R"("fail_queries": {"nvme": 1117}, )" + nvme_log + ", " + ata("ssd"),
       "nvme", "ata", nullptr},
      {"nvme log absent, no ATA either", R"("bus": "nvme")", "nvme", "none", nullptr},
      {"nvme log fails, ATA data fails",
       R"("fail_queries": {"nvme": 1117, "smart_data": 1117}, )" + nvme_log + ", " + ata("ssd"), "nvme",
       nullptr, "DeviceIoControl(SMART_RCV_DRIVE_DATA)"},
      {"sata reads ATA first", nvme_log + ", " + ata("failing"), "sata", "ata", nullptr},
      {"ATA data fails, the log answers",
       R"("fail_queries": ["smart_data"], )" + nvme_log + ", " + ata("ssd"), "sata", "nvme", nullptr},
      {"ATA data fails, no log", R"("fail_queries": ["smart_data"], )" + ata("ssd"), "sata", nullptr,
       "DeviceIoControl(NVMe health log)"},
      {"empty bus text counts as not NVMe", nvme_log + ", " + ata("ssd"), "", "ata", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    describe(c.disk);
    // The bus text passed here decides the order, not the "bus" member of the description, which
    // only one row sets.
    auto r = read_smart_report(0, c.bus);
    if (c.source) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->source, c.source);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Win32);
      // Compares the text; a plain equality check on two C strings would compare their addresses.
      EXPECT_STREQ(r.error().operation(), c.error);
    }
  }
}

TEST_F(HealthFromDisk, MissingIdentifyOrThresholdsDegradeTheReport) {
  // With its threshold of 10, this drive's attribute 5 at value 9 would be Critical; without
  // thresholds only its 3 reallocated sectors count.
  describe(R"("fail_queries": ["identify", "thresholds"], )" + ata("failing"));
  auto r = read_smart_report(0, "sata");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->is_ssd);
  EXPECT_EQ(r->health, SmartHealth::Warning);  // not failing without thresholds
  EXPECT_EQ(r->attributes[0].threshold, 0);
}

TEST_F(HealthFromDisk, NvmeReport) {
  describe(R"("bus": "nvme", "nvme_health_log": ")" + block("worn_40.nvme.bin") + R"(")");
  auto r = read_smart_report(0, "nvme");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->health, SmartHealth::Good);
  // 40 percent used leaves life 60, which becomes the score because no penalty applies at 45 °C.
  EXPECT_EQ(r->score, 60);
  EXPECT_EQ(r->summary, "健康良好，壽命剩餘 60%，已寫入 1.0 TB");
  EXPECT_EQ(r->temperature_c, 45);
}

TEST_F(HealthFromDisk, OpenFailures) {
  describe(R"("deny_open": true, )" + ata("ssd"));
  auto denied = read_smart_report(0, "sata");
  ASSERT_FALSE(denied);
  // A denied open has its own error, distinct from the Win32 error that the absent disk gives
  // below.
  EXPECT_EQ(denied.error(), CoreError::admin_required());

  // Only disk 0 is described, so opening disk 7 fails with 2, the Windows code for a file that is
  // not found.
  auto missing = read_smart_report(7, "sata");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), CoreError::win32("CreateFileW(smart)", 2).display());
}

}  // namespace
}  // namespace velmora
