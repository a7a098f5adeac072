// The results list's viewport over the real file list model: which row each delegate slot holds as the
// view moves, what the slots tell their delegates when the model changes, and where the view stays.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <numeric>
#include <set>

#include "file_list_model.h"
#include "made_up_records.h"
#include "row_viewport.h"

namespace velmora::desktop::test {
namespace {

constexpr int kRows = 100000;

class Viewport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto index = make_result_index();
    insert_made_up_records(*index, 0, kRows);
    model_.attach_index(index);
    std::vector<uint64_t> ids(kRows);
    std::iota(ids.begin(), ids.end(), uint64_t{0});
    model_.set_file_ids(ids, 0);
    view_.setHeight(440);
    view_.set_model(QVariant::fromValue<QObject*>(&model_));
  }
  QAbstractItemModel& slot_model() { return *view_.rows(); }
  int role(const char* name) {
    const auto names = view_.rows()->roleNames();
    return names.key(name, -1);
  }
  // The model row each slot holds.
  std::vector<int> slot_rows() {
    std::vector<int> out;
    for (int k = 0; k < slot_model().rowCount(); ++k)
      out.push_back(slot_model().index(k, 0).data(role("row")).toInt());
    return out;
  }
  QString name_in(int slot) { return slot_model().index(slot, 0).data(role("name")).toString(); }

  FileListModel model_;
  RowViewport view_;
};

TEST_F(Viewport, EachSlotHoldsTheRowOfItsRemainderAndAMoveRefillsOnlyTheRowsThatCame) {
  // 440 px meet at most 11 rows of 44 px.
  EXPECT_EQ(view_.slot_count(), 11);
  EXPECT_EQ(view_.content_height(), 44.0 * kRows);
  struct Case {
    double position;
    int first;
  } cases[] = {{0, 0}, {44 * 50000 + 17, 50000}, {44.0 * kRows - 440, kRows - 10}, {1e12, kRows - 10}};
  for (const Case& c : cases) {
    view_.set_position(c.position);
    EXPECT_EQ(view_.first_row(), c.first) << c.position;
    EXPECT_EQ(view_.strip_y(), c.first * 44.0 - view_.position());
    const std::vector<int> rows = slot_rows();
    std::set<int> shown;
    for (int k = 0; k < 11; ++k) {
      if (rows[k] < 0) continue;  // past the end
      EXPECT_EQ(rows[k] % 11, k);
      EXPECT_GE(rows[k], c.first);
      EXPECT_LT(rows[k], c.first + 11);
      EXPECT_EQ(name_in(k).left(12), QStringLiteral("file_%1").arg(rows[k], 7, 10, QLatin1Char('0')));
      shown.insert(rows[k]);
    }
    EXPECT_EQ(shown.size(), c.first + 11 <= kRows ? 11u : static_cast<size_t>(kRows - c.first));
  }

  // A row down: one slot takes the row that came into view; the others keep theirs and say nothing.
  view_.set_position(44 * 300);
  QSignalSpy told(view_.rows(), &QAbstractItemModel::dataChanged);
  view_.scroll_by(44);
  ASSERT_EQ(told.count(), 1);
  EXPECT_EQ(told[0][0].value<QModelIndex>().row(), 311 % 11);
  EXPECT_EQ(slot_rows()[311 % 11], 311);
  // Within a row nothing is refilled at all.
  told.clear();
  view_.scroll_by(20);
  EXPECT_EQ(told.count(), 0);
  EXPECT_EQ(view_.position(), 44 * 301 + 20);
  // The position is kept in whole pixels, in double precision far beyond what a float holds exactly.
  view_.set_position(44.0 * 99990 + 0.4);
  EXPECT_EQ(view_.position(), 44.0 * 99990);
  EXPECT_EQ(view_.row_at(0), 99990);
  EXPECT_EQ(view_.row_at(439), 99999);
  EXPECT_EQ(view_.row_at(440), -1);
}

TEST_F(Viewport, ModelChangesTellOnlyWhatChanged) {
  view_.set_position(44 * 1000 + 5);
  QSignalSpy told(view_.rows(), &QAbstractItemModel::dataChanged);
  // A row's check mark flips: its slot says so, for that value alone.
  model_.toggle(1003);
  ASSERT_EQ(told.count(), 1);
  EXPECT_EQ(told[0][0].value<QModelIndex>().row(), 1003 % 11);
  EXPECT_EQ(told[0][2].value<QList<int>>(), QList<int>{role("checked")});
  // A reset that changes nothing shown tells nothing; one that checks every row tells every other slot.
  told.clear();
  model_.clear_selection();
  EXPECT_EQ(told.count(), 1);
  told.clear();
  model_.set_file_ids(model_.ids(), 0);
  EXPECT_EQ(told.count(), 0);
  model_.select_view();
  EXPECT_EQ(told.count(), 11);
  for (const QList<QVariant>& signal : told)
    EXPECT_EQ(signal[2].value<QList<int>>(), QList<int>{role("checked")});
  // The view stays where it was through all of them.
  EXPECT_EQ(view_.position(), 44 * 1000 + 5);
}

TEST_F(Viewport, ANewCountKeepsThePlaceItCanAndTheSlotsFollowTheHeight) {
  view_.set_position(44 * 90000);
  QSignalSpy reset(view_.rows(), &QAbstractItemModel::modelReset);
  // Fewer rows: the view ends at the last one; as many slots as before.
  std::vector<uint64_t> few(200);
  std::iota(few.begin(), few.end(), uint64_t{0});
  model_.set_file_ids(few, 0);
  EXPECT_EQ(view_.position(), 44 * 200 - 440);
  EXPECT_EQ(view_.slot_count(), 11);
  EXPECT_EQ(reset.count(), 0);
  // Fewer rows than a view: one slot each; none at all for no rows.
  model_.set_file_ids({4, 5, 6}, 0);
  EXPECT_EQ(view_.position(), 0);
  EXPECT_EQ(view_.slot_count(), 3);
  EXPECT_EQ(slot_rows(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(name_in(0), "file_0000004.zip");
  model_.set_file_ids({}, 0);
  EXPECT_EQ(view_.slot_count(), 0);
  EXPECT_EQ(view_.content_height(), 0);
  // A row the index does not hold shows the empty record it was given.
  view_.set_empty_record({{"name", QString()}, {"confidence", 0}});
  model_.set_file_ids({7, uint64_t{kRows} + 5}, 0);
  EXPECT_EQ(name_in(1), "");
  EXPECT_EQ(slot_model().index(1, 0).data(role("confidence")).toInt(), 0);
  EXPECT_EQ(name_in(0), "file_0000007.bin");
  // The height decides the number of slots.
  model_.set_file_ids(few, 0);
  view_.setHeight(441.5);
  EXPECT_EQ(view_.slot_count(), 12);
  view_.setHeight(44);
  EXPECT_EQ(view_.slot_count(), 2);
  EXPECT_EQ(view_.page_step(), 44);
}

}  // namespace
}  // namespace velmora::desktop::test
