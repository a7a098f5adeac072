// Browsing the results of a quick scan of the demo volume through the window: filters and sorting, the
// folder list, the selection, the details pane, and the side panel's health cards and hex viewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "demo_fixture.h"
#include "file_list_model.h"
#include "formats.h"
#include "list_models.h"

namespace velmora::desktop::test {
namespace {

// Only the bytes A to Z change. The bytes of a multi-byte UTF-8 character lie outside that range,
// so Chinese names pass through whole: "照片A.JPG" becomes "照片a.jpg".
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Gives each test a window that has already finished a quick scan of C:, so the tests begin at the
// results list and share one way of filtering it.
class DemoResults : public DemoDesktop {
 protected:
  void SetUp() override {
    DemoDesktop::SetUp();
    h_ = start();
    scan(*h_, "volume:C:", 0);
    // The row count before any filter is the baseline that the tests compare with after clearing
    // their filters. More than ten rows also makes the later narrowing to five pictures a real
    // one, and lets a test index the first two rows.
    all_ = h_->rows("file_rows").size();
    ASSERT_GT(all_, 10u);
  }
  void TearDown() override {
    // The window goes before the base fixture is torn down, the reverse of the order in SetUp.
    h_.reset();
    DemoDesktop::TearDown();
  }
  // Applies the toolbar's filters as the toolbar does: the properties first, then the callback.
  std::vector<QVariantMap> filter(int type, int sort, bool deleted = false, const char* search = "") {
    // All four properties are written on each call, so an argument left at its default clears what
    // an earlier call set. The folder filter is not among them and stays in force.
    h_->set("type_filter", type);
    h_->set("sort_order", sort);
    h_->set("deleted_only", deleted);
    h_->set("search_text", QString::fromUtf8(search));
    h_->raise("apply_filters");
    // The rows are read only after the view has settled, or they could still be those of the
    // previous filter. EXPECT is used because ASSERT cannot return from a function that returns a
    // value.
    EXPECT_TRUE(h_->wait_view());
    return h_->rows("file_rows");
  }
  // A row is matched to its entry by id, which gives the size as an exact number of bytes to sort
  // and sum by. The entry is dereferenced directly, so the row must come from the scan still
  // loaded.
  uint64_t size_of(const QVariantMap& row) {
    return h_->desktop().file_model().file_entry(static_cast<uint64_t>(row.value("id").toInt()))->size;
  }

  std::unique_ptr<Harness> h_;
  size_t all_ = 0;
};

TEST_F(DemoResults, FiltersAndSortOrdersNarrowAndOrderTheList) {
  // Each type is paired with the icons its rows may show. The values 42 and -1 are held to the
  // same icon as 8.
  struct TypeCase {
    int type;
    std::set<std::string> icons;
  } types[] = {{1, {"image"}}, {2, {"file"}}, {8, {"package"}}, {42, {"package"}}, {-1, {"package"}}};
  for (const auto& c : types) {
    std::set<std::string> icons;
    for (const QVariantMap& r : filter(c.type, 0)) icons.insert(utf8(r.value("icon").toString()));
    // A type that matches no file leaves the set empty, which is accepted; only rows that are
    // listed have their icon checked.
    if (!icons.empty()) {
      EXPECT_EQ(icons, c.icons) << c.type;
    }
    EXPECT_EQ(h_->text("result_count_text"), grouped_count(h_->rows("file_rows").size()));
  }
  EXPECT_EQ(filter(1, 0).size(), 5u);  // the five pictures of the demo volume

  const auto by_name = filter(0, 3);
  ASSERT_EQ(by_name.size(), all_);
  // Neighbours are compared from the second row on, and equal names pass. Both sides are lowered
  // first, so "a.txt" may stand before "B.txt" although 'B' is the smaller byte.
  for (size_t i = 1; i < by_name.size(); ++i)
    EXPECT_LE(lower_ascii(utf8(by_name[i - 1].value("name").toString())),
              lower_ascii(utf8(by_name[i].value("name").toString())));
  // Order 1 must give sizes from largest to smallest and order 4 confidence from highest to
  // lowest, with ties allowed.
  for (int sort : {1, 4}) {
    const auto rows = filter(0, sort);
    for (size_t i = 1; i < rows.size(); ++i) {
      if (sort == 1)
        EXPECT_GE(size_of(rows[i - 1]), size_of(rows[i]));
      else
        EXPECT_GE(rows[i - 1].value("confidence").toInt(), rows[i].value("confidence").toInt());
    }
  }
  for (const QVariantMap& r : filter(0, 0, true)) EXPECT_TRUE(r.value("deleted").toBool());
  const auto meetings = filter(0, 0, false, "週會");
  EXPECT_EQ(meetings.size(), 2u);
  for (const QVariantMap& r : meetings) EXPECT_NE(r.value("name").toString().indexOf("週會"), -1);
  EXPECT_EQ(filter(0, 0).size(), all_);
}

TEST_F(DemoResults, FoldersBrowseAndFilterTheList) {
  EXPECT_EQ(h_->text("folder_title"), "（全部）");
  auto top = h_->rows("folder_rows");
  ASSERT_FALSE(top.empty());
  for (const QVariantMap& r : top) EXPECT_FALSE(r.value("is_parent").toBool());
  const auto labels = h_->column("folder_rows", "label");
  EXPECT_NE(std::find(labels.begin(), labels.end(), "照片"), labels.end());
  EXPECT_NE(std::find(labels.begin(), labels.end(), "文件"), labels.end());

  // Opening a folder changes the folder list only.
  h_->raise("open_folder", QStringLiteral("照片"));
  ASSERT_TRUE(h_->wait_view());
  EXPECT_EQ(h_->text("folder_title"), "照片");
  auto inside = h_->rows("folder_rows");
  ASSERT_GE(inside.size(), 3u);
  // Inside a folder the first row leads back up. Its empty path is the top level, and it carries
  // no count, so the children are collected from index 1.
  EXPECT_EQ(inside[0].value("label").toString(), "上一層");
  EXPECT_EQ(inside[0].value("path").toString(), "");
  EXPECT_TRUE(inside[0].value("is_parent").toBool());
  EXPECT_EQ(inside[0].value("count").toString(), "");
  std::set<std::string> children;
  for (size_t i = 1; i < inside.size(); ++i) children.insert(utf8(inside[i].value("path").toString()));
  // Each child's path is given in full from the top, not as a bare folder name, and can be handed
  // to filter_folder as it is.
  EXPECT_EQ(children, (std::set<std::string>{"照片\\2023 旅行", "照片\\家人"}));
  EXPECT_EQ(h_->rows("file_rows").size(), all_);

  // Filtering by a folder keeps the current folder and lists only what lies below it.
  h_->raise("filter_folder", QStringLiteral("照片\\家人"));
  ASSERT_TRUE(h_->wait_view());
  const auto family = h_->rows("file_rows");
  EXPECT_EQ(family.size(), 2u);
  for (const QVariantMap& r : family) EXPECT_EQ(r.value("directory").toString(), "照片\\家人");
  EXPECT_EQ(h_->text("folder_title"), "照片");
  EXPECT_EQ(h_->text("result_count_text"), "2");
  // The other filters keep the folder filter.
  EXPECT_EQ(filter(1, 0).size(), 2u);

  // An empty path lifts the folder filter and also returns the folder list to the top. The picture
  // type set just before stays, hence five rows and not all of them.
  h_->raise("filter_folder", QString());
  ASSERT_TRUE(h_->wait_view());
  EXPECT_EQ(h_->text("folder_title"), "（全部）");
  EXPECT_EQ(h_->rows("file_rows").size(), 5u);  // still the pictures only
  EXPECT_EQ(filter(0, 0).size(), all_);
}

TEST_F(DemoResults, SelectionSummaryAndDetails) {
  const auto rows = h_->rows("file_rows");
  const int a = rows[0].value("id").toInt(), b = rows[1].value("id").toInt();
  const uint64_t sa = size_of(rows[0]), sb = size_of(rows[1]);
  h_->raise("toggle_file", a);
  EXPECT_EQ(h_->text("selected_count_text"), "1");
  EXPECT_EQ(h_->text("selected_size_text"), size_text(sa, FrontEnd::Native));
  // The rows are fetched again because the earlier vector was taken before the toggle.
  EXPECT_TRUE(h_->rows("file_rows")[0].value("checked").toBool());
  h_->raise("toggle_file", b);
  EXPECT_EQ(h_->text("selected_size_text"), size_text(sa + sb, FrontEnd::Native));
  // A second toggle unchecks b and leaves a checked, which the select-all step below relies on.
  h_->raise("toggle_file", b);
  EXPECT_EQ(h_->text("selected_count_text"), "1");

  // Select all takes exactly the view: after narrowing it, the earlier check outside the view is gone.
  filter(1, 0);
  uint64_t pictures = 0;
  for (const QVariantMap& r : h_->rows("file_rows")) pictures += size_of(r);
  h_->take_toasts();
  h_->raise("select_all");
  EXPECT_EQ(h_->take_toasts(),
            (std::vector<std::pair<std::string, int>>{
                {"已選取全部 5 個檔案（" + size_text(pictures, FrontEnd::Native) + "）", 1}}));
  EXPECT_EQ(h_->text("selected_count_text"), "5");
  EXPECT_EQ(h_->text("selected_size_text"), size_text(pictures, FrontEnd::Native));
  filter(0, 0);
  EXPECT_EQ(h_->text("selected_count_text"), "5");
  // If the first row is itself a picture, select all has rightly checked it, so the test for a
  // lost check applies only to other kinds of file.
  if (rows[0].value("icon").toString() != "image") {
    EXPECT_FALSE(h_->desktop().file_model().is_selected(static_cast<uint64_t>(a)));
  }
  h_->raise("clear_selection");
  EXPECT_EQ(h_->text("selected_count_text"), "0");
  EXPECT_EQ(h_->text("selected_size_text"), "0 B");
  for (const QVariantMap& r : h_->rows("file_rows")) EXPECT_FALSE(r.value("checked").toBool());

  // Details of a picture, and of a file whose data lives inside its table record.
  const int photo = id_of(*h_, "生日.jpg");
  ASSERT_GE(photo, 0);
  h_->raise("show_file_details", photo);
  const FileEntry e = *h_->desktop().file_model().file_entry(static_cast<uint64_t>(photo));
  EXPECT_EQ(h_->integer("detail_file_id"), photo);
  EXPECT_TRUE(h_->flag("has_file_details"));
  EXPECT_EQ(h_->text("detail_name"), "生日.jpg");
  EXPECT_EQ(h_->text("detail_path"), "照片\\家人\\生日.jpg");
  EXPECT_EQ(h_->text("detail_size"), "7.9 KB");
  EXPECT_EQ(h_->text("detail_confidence"), std::to_string(e.confidence) + "%");
  EXPECT_EQ(h_->text("detail_category"), "image");
  ASSERT_TRUE(e.lba);
  EXPECT_EQ(h_->text("detail_location"), "LBA " + grouped_count(*e.lba));
  const int note = id_of(*h_, "短筆記.txt");
  ASSERT_GE(note, 0);
  h_->raise("show_file_details", note);
  EXPECT_EQ(h_->text("detail_location"), "常駐於 MFT 記錄內");
  EXPECT_EQ(h_->text("detail_category"), "file");
  // An id the index does not hold moves only the pane's id.
  h_->raise("show_file_details", 999999);
  EXPECT_EQ(h_->integer("detail_file_id"), 999999);
  EXPECT_EQ(h_->text("detail_name"), "短筆記.txt");
}

TEST_F(DemoResults, SidePanelHealthCardsHexViewAndImagingNotice) {
  h_->raise("open_panel", 1);
  EXPECT_EQ(h_->integer("side_panel"), 1);
  const auto cards = h_->rows("disk_health_rows");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].value("title").toString(), "Velmora Demo Disk (SATA)");
  EXPECT_EQ(cards[0].value("details").toString(), "PhysicalDrive0 · 64.0 MB · 磁區 512B/4096B · HDD");
  EXPECT_LT(cards[0].value("health_level").toInt(), 3);
  // Settings and imaging leave the cards as they were.
  QObject* model = h_->prop("disk_health_rows").value<QObject*>();
  h_->raise("open_panel", 3);
  EXPECT_EQ(h_->integer("side_panel"), 3);
  h_->raise("open_panel", 5);
  h_->raise("open_panel", 2);
  EXPECT_EQ(h_->integer("side_panel"), 2);
  EXPECT_EQ(h_->prop("disk_health_rows").value<QObject*>(), model);
  h_->raise("close_panel");
  EXPECT_EQ(h_->integer("side_panel"), 0);

  h_->take_toasts();
  h_->raise("show_hex", -1);
  EXPECT_EQ(h_->take_toasts(), (std::vector<std::pair<std::string, int>>{{"請先從清單選擇一個檔案", 2}}));
  h_->raise("show_hex", 999999);
  EXPECT_TRUE(h_->take_toasts().empty());
  EXPECT_EQ(h_->integer("side_panel"), 0);

  // The first 4,096 bytes of a picture, read from the disk the scan read.
  const int photo = id_of(*h_, "生日.jpg");
  h_->raise("show_hex", photo);
  EXPECT_EQ(h_->integer("side_panel"), 4);
  EXPECT_EQ(h_->text("hex_title"), "Hex 檢視器 — 生日.jpg");
  const auto lines = h_->column("hex_lines", "display");
  // 4,096 bytes at 16 to a line make 256 lines, plus the heading. The last line starts at 255 x 16
  // = 4,080, which is FF0 in hex.
  ASSERT_EQ(lines.size(), 257u);
  EXPECT_EQ(lines[0], "OFFSET    00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F   ASCII");
  EXPECT_EQ(lines[1].substr(0, 18), "00000000  FF D8 FF");
  EXPECT_EQ(lines[256].substr(0, 8), "00000FF0");
  // The offset and its gap take 10 columns, and two groups of eight bytes take 23 each with 2
  // between them, which makes 58. Two more spaces put the bar at 60, so the text after it starts
  // under "ASCII" at 61.
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].find('|'), 60u) << lines[i];
  const FileEntry e = *h_->desktop().file_model().file_entry(static_cast<uint64_t>(photo));
  char offset[32];
  // The offset is padded with zeros to at least ten upper-case hex digits: 0x1A2B000 reads
  // "0x0001A2B000".
  std::snprintf(offset, sizeof offset, "0x%010llX", static_cast<unsigned long long>(*e.data_offset));
  EXPECT_EQ(h_->text("hex_info"), "位移 " + std::string(offset) + " · LBA " + grouped_count(*e.lba) +
                                      " · 磁區 512 bytes · 已讀 4096 bytes");
  EXPECT_FALSE(h_->text("hex_verdict").empty());

  // Data kept inside the table record has no place of its own to read: the panel opens on the reason.
  h_->raise("show_hex", id_of(*h_, "短筆記.txt"));
  EXPECT_EQ(h_->integer("side_panel"), 4);
  EXPECT_EQ(h_->text("hex_title"), "Hex 檢視器 — 短筆記.txt");
  EXPECT_EQ(h_->column("hex_lines", "display").size(), 1u);
  // The info line must be emptied, or the picture's offset and LBA would stay on show under the
  // note's title.
  EXPECT_EQ(h_->text("hex_info"), "");
  EXPECT_EQ(h_->text("hex_verdict"), "讀取失敗");

  h_->raise("create_image", QStringLiteral("PhysicalDrive0"));
  EXPECT_EQ(h_->take_toasts(),
            (std::vector<std::pair<std::string, int>>{{"磁碟映像功能將在下一版接上介面，核心已就緒。", 0}}));
}

}  // namespace
}  // namespace velmora::desktop::test
