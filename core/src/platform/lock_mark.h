// How a program that holds the job table's lock writes itself into the table, so that one that gives up
// waiting for it can name it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "platform/job_table.h"

namespace velmora::platform {

using LockMark = std::array<std::byte, JobTable::kHolderBytes>;

// The mark of this process.
LockMark lock_mark_of(const ProcessMark& mark, const std::string& program);
// Who a mark names; nothing for bytes that are no whole mark.
std::optional<LockHolder> lock_holder_of(const LockMark& bytes);

}  // namespace velmora::platform
