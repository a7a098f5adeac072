/*
 * Runs the results browser over the index of the last scan. Each turn of the loop loads one page
 * of matches into the shared ConsoleState, prints it, reads one command and changes the query, the
 * page or the selection. Commands redraw nothing themselves, since the next turn loads and prints
 * the page again. Numbers typed by the user are positions in `page_entries`, while the selection
 * holds record ids, so it outlasts a change of page, filter or sort.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "bin/cli/actions.h"
#include "bin/cli/console_io.h"
#include "bin/cli/screens.h"
#include "bin/cli/text.h"
#include "index/query.h"
#include "index/result_index.h"

namespace velmora::cli {
namespace {

bool is_selected(const ConsoleState& state, uint64_t id) {
  return std::find(state.selection.begin(), state.selection.end(), id) != state.selection.end();
}

// The ids of the query's matches in its order, taken again only when the index or the query has changed.
const std::vector<uint64_t>& view_ids(BrowserView& view, const ResultIndexPtr& index, const Query& query) {
  // The count is read before the records are: one added while the view is taken makes it stale, not lost.
  const uint64_t records = index_record_count(*index);
  // lock() gives null once the old index is freed, so a new index that lands at the same address
  // is not taken for the old one.
  if (view.index.lock() != index || view.records != records || !(view.query == query)) {
    view.ids = select_view_ids(*index, query);
    view.index = index;
    view.records = records;
    view.query = query;
  }
  return view.ids;
}

}  // namespace

uint64_t load_browser_page(ConsoleState& state, const ResultIndexPtr& index, uint64_t& page_count) {
  const std::vector<uint64_t>& ids = view_ids(state.view, index, state.query);
  const uint64_t total = ids.size();
  // Rounds up: with 20 to a page, 45 matches give (45 + 19) / 20 = 3 pages. No matches still count
  // as one page, so `page_count - 1` below cannot wrap.
  page_count = std::max<uint64_t>(1, (total + kPageSize - 1) / kPageSize);
  if (state.page >= page_count) state.page = page_count - 1;
  const uint64_t first = state.page * kPageSize;
  // On the last page of those 45 matches `first` is 40 and `last` is 45, not 60, which keeps the
  // loop inside `ids`.
  const uint64_t last = std::min(total, first + kPageSize);
  state.page_entries.clear();
  for (uint64_t i = first; i < last; ++i) {
    // A record the index no longer holds is left off; the numbers shown stay consecutive.
    if (auto entry = index_entry(*index, ids[i])) state.page_entries.push_back(clone_file_entry(*entry));
  }
  return total;
}

namespace {

void show_details(const ConsoleState& state, std::string_view answer) {
  // The caller has already matched "i " at the start; substr would throw on an answer shorter than
  // two characters.
  const std::string_view rest = trim(answer.substr(2));
  const auto number = parse_single_number(rest);
  if (!number) {
    print_error("要給一個編號，例如 `i 3`");
    return;
  }
  // Numbers on screen start at 1 and the vector at 0, so 0 must be refused before the subtraction
  // below. On an empty page every number is refused.
  if (*number < 1 || *number > state.page_entries.size()) {
    print_error("這一頁沒有編號 " + std::to_string(*number));
    return;
  }
  print(details_text(state.page_entries[*number - 1]));
}

void choose_categories(ConsoleState& state) {
  print(category_menu_text());
  const std::vector<uint64_t> chosen = parse_selection(prompt("要哪些類型（直接 Enter = 全部）"), 8);
  // Cleared before the loop, so a new choice replaces the old one and an empty choice leaves no
  // category filter.
  state.query.categories.clear();
  for (const uint64_t pos : chosen)
    state.query.categories.emplace_back(category_name(CONSOLE_CATEGORIES[pos]));
  state.page = 0;
}

void choose_sort(ConsoleState& state) {
  print_line("  1) 可修復率  2) 大小  3) 修改時間  4) 檔名");
  const std::string answer = ask("排序依據");
  // Any answer other than 2, 3 or 4, an empty one included, sorts by confidence.
  state.query.sortBy = answer == "2"   ? "size"
                       : answer == "3" ? "modified"
                       : answer == "4" ? "name"
                                       : "confidence";
  // Names run upwards from the first; the other orders start with the highest, largest or newest.
  state.query.sortDesc = state.query.sortBy != "name";
  state.page = 0;
}

void toggle_numbers(ConsoleState& state, const std::string& answer) {
  const std::vector<uint64_t> positions = parse_selection(answer, state.page_entries.size());
  // This is the fallback for every answer browse_results does not know, so a text that yields no
  // position is reported as an unknown command.
  if (positions.empty()) {
    print_error("看不懂的指令：" + answer);
    return;
  }
  for (const uint64_t pos : positions) {
    const uint64_t id = state.page_entries[pos].id;
    // A selected id is taken out and an unselected one goes to the end, which keeps the selection
    // free of duplicates and in the order chosen.
    const auto it = std::find(state.selection.begin(), state.selection.end(), id);
    if (it != state.selection.end()) {
      state.selection.erase(it);
    } else {
      state.selection.push_back(id);
    }
  }
  print_line("  目前選取 " + std::to_string(state.selection.size()) + " 個");
}

}  // namespace

void browse_results(ConsoleState& state) {
  // A job can be there without an index, and load_browser_page dereferences the index, so both are
  // checked first.
  if (!state.scan_job || !state.scan_job->index()) {
    print_error("還沒有掃描結果。請先執行「3) 開始掃描」。");
    return;
  }
  for (;;) {
    uint64_t page_count = 1;
    const uint64_t total = load_browser_page(state, state.scan_job->index(), page_count);
    print("\n" + browser_header(total, state.page, page_count, state.query));
    print(browser_column_header());
    for (size_t i = 0; i < state.page_entries.size(); ++i) {
      const FileEntry& e = state.page_entries[i];
      print(browser_row(e, i + 1, is_selected(state, e.id)));
    }
    if (state.page_entries.empty()) print_line("  （沒有符合條件的檔案）");
    print(browser_help());

    const std::string answer = ask("指令");
    if (answer.empty() || answer == "0") return;
    if (answer == "n") {
      // Not checked here: on the last of 3 pages this gives 3, and load_browser_page moves it back
      // to 2.
      ++state.page;
    } else if (answer == "p") {
      // `page` is unsigned; going below 0 would wrap to a huge number, which would then be moved
      // back to the last page.
      if (state.page > 0) --state.page;
    } else if (answer == "k") {
      state.query.keyword = ask("關鍵字（直接 Enter 清除）");
      state.page = 0;
    } else if (answer == "c") {
      choose_categories(state);
    } else if (answer == "d") {
      state.query.deletedOnly = !state.query.deletedOnly;
      state.page = 0;
      print_line(std::string("  只看已刪除：") + (state.query.deletedOnly ? "開" : "關"));
    } else if (answer == "s") {
      choose_sort(state);
    } else if (answer == "a") {
      for (const FileEntry& e : state.page_entries) {
        // Adds the shown page only, and skips ids already chosen so that none is held twice.
        if (!is_selected(state, e.id)) state.selection.push_back(e.id);
      }
      print_line("  已選取 " + std::to_string(state.selection.size()) + " 個");
    } else if (answer == "x") {
      state.selection.clear();
      print_line("  已清除選取");
    } else if (answer.size() >= 2 && answer[0] == 'i' && answer[1] == ' ') {
      show_details(state, answer);
    } else {
      toggle_numbers(state, answer);
    }
  }
}

}  // namespace velmora::cli
