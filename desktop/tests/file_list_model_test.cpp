// The results list's model: rows read from the index on demand, the selection across views, and what a new
// scan empties.
#include "file_list_model.h"

#include <gtest/gtest.h>
#include <QSignalSpy>

#include "index/query.h"

namespace velmora::desktop {
namespace {

FileEntry entry(std::string name, uint64_t size, FileCategory category = FileCategory::Document) {
  FileEntry e;
  e.name = name;
  e.directory = "Docs";
  e.path = "Docs\\" + name;
  e.ext = "txt";
  e.category = category;
  e.size = size;
  e.confidence = 90;
  e.modified = 1700000000;
  e.origin = FileOrigin::Carved;
  e.deleted = true;
  return e;
}

ResultIndexPtr index_of(int n) {
  auto index = make_result_index();
  std::vector<FileEntry> batch;
  for (int i = 0; i < n; ++i) batch.push_back(entry("f" + std::to_string(i) + ".txt", 100 + i));
  index_insert_batch(*index, std::move(batch));
  return index;
}

TEST(FileListModel, BeforeTheFirstScanThereIsNothing) {
  FileListModel m;
  EXPECT_EQ(m.rowCount(), 0);
  EXPECT_TRUE(m.get(0).isEmpty());
  EXPECT_EQ(m.selected_total_size(), 0u);
  EXPECT_FALSE(m.file_entry(0));
  m.toggle(3);  // an id with no index behind it is still remembered
  EXPECT_EQ(m.selected_count(), 1u);
  EXPECT_EQ(m.selected_total_size(), 0u);
}

TEST(FileListModel, RowsAreReadFromTheIndexWhenAsked) {
  FileListModel m;
  auto index = index_of(5);
  m.attach_index(index);
  m.set_file_ids({4, 0, 9}, 0);
  ASSERT_EQ(m.rowCount(), 3);
  const QVariantMap row = m.get(0);
  EXPECT_EQ(row.value("name").toString(), "f4.txt");
  EXPECT_EQ(row.value("directory").toString(), "Docs");
  EXPECT_EQ(row.value("size").toString(), "104 B");
  EXPECT_EQ(row.value("modified").toString(), "2023/11/14 22:13");
  EXPECT_EQ(row.value("icon").toString(), "file");
  EXPECT_EQ(row.value("confidence").toInt(), 90);
  EXPECT_EQ(row.value("id").toInt(), 4);
  EXPECT_TRUE(row.value("carved").toBool());
  EXPECT_TRUE(row.value("deleted").toBool());
  EXPECT_FALSE(row.value("checked").toBool());
  // An id the index does not (yet) hold gives no row; the row past the end neither.
  EXPECT_TRUE(m.get(2).isEmpty());
  EXPECT_TRUE(m.get(3).isEmpty());
  // Records inserted after the last read are found: the model does not keep an old picture of the index.
  std::vector<FileEntry> more;
  for (int i = 0; i < 5; ++i) more.push_back(entry("g" + std::to_string(i), 1, FileCategory::Executable));
  index_insert_batch(*index, std::move(more));
  EXPECT_EQ(m.get(2).value("name").toString(), "g4");
  EXPECT_EQ(m.get(2).value("icon").toString(), "gear");
}

TEST(FileListModel, TheSelectionOutlivesViewsAndANewScanEmptiesIt) {
  FileListModel m;
  m.attach_index(index_of(10));
  m.set_file_ids({1, 2, 3}, 101 + 102 + 103);
  QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
  QSignalSpy reset(&m, &QAbstractItemModel::modelReset);
  m.toggle(2);
  EXPECT_EQ(changed.count(), 1);  // the one row shown
  EXPECT_EQ(changed.at(0).at(0).value<QModelIndex>().row(), 1);
  m.toggle(7);  // not in the view: the whole list is told
  EXPECT_EQ(reset.count(), 1);
  EXPECT_EQ(m.selected_total_size(), 102u + 107u);
  m.toggle(7);
  m.toggle(7);

  // Another view keeps the checks, also of ids it does not show.
  m.set_file_ids({3, 2}, 103 + 102);
  EXPECT_TRUE(m.get(1).value("checked").toBool());
  EXPECT_FALSE(m.get(0).value("checked").toBool());
  EXPECT_EQ(m.selected_count(), 2u);
  EXPECT_EQ(m.selected_total_size(), 102u + 107u);

  // Checking the whole view replaces the selection with exactly the view.
  EXPECT_EQ(m.select_view(), 2u);
  EXPECT_EQ(m.selected_ids(), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(m.selected_total_size(), 205u);
  m.toggle(3);
  m.toggle(3);
  EXPECT_EQ(m.selected_total_size(), 205u);
  m.clear_selection();
  EXPECT_EQ(m.selected_count(), 0u);
  EXPECT_EQ(m.selected_total_size(), 0u);

  // An id checked before the index held it counts once it does.
  auto index = index_of(2);
  m.attach_index(index);
  EXPECT_EQ(m.rowCount(), 0);
  m.toggle(3);
  EXPECT_EQ(m.selected_total_size(), 0u);
  std::vector<FileEntry> more = {entry("a", 1), entry("b", 1000)};
  index_insert_batch(*index, std::move(more));
  EXPECT_EQ(m.selected_total_size(), 1000u);
  m.toggle(3);
  EXPECT_EQ(m.selected_count(), 0u);

  // A new scan empties the list and the selection at once.
  m.toggle(1);
  m.set_file_ids({0, 1}, 201);
  m.attach_index(make_result_index());
  EXPECT_EQ(m.rowCount(), 0);
  EXPECT_EQ(m.selected_count(), 0u);
  EXPECT_FALSE(m.file_entry(0));
}

}  // namespace
}  // namespace velmora::desktop
