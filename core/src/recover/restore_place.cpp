#include "recover/restore_place.h"

#include <optional>
#include <string>
#include <utility>

#include "recover/job_registry.h"

namespace velmora {

namespace {

DestinationCheck refused(std::string reason) {
  DestinationCheck c;
  c.allowed = false;
  c.reason = std::move(reason);
  return c;
}

}  // namespace

JobPlaces restore_places(const SourceInfo& source, const DestinationCheck& verdict,
                         const std::string& folder) {
  JobPlaces places;
  places.kind = JobKind::restore;
  places.reads = {source};
  places.writes = verdict.destination_disks;
  places.lands_in = verdict.lands_in;
  places.folders = {folder};
  places.place = folder;
  return places;
}

Result<DestinationCheck> check_restore_place(std::string_view destination, const SourceInfo& source,
                                             const std::vector<SourceInfo>& others, uint64_t required_bytes) {
  auto path = absolute_destination(destination);
  if (!path) return fail(std::move(path).error());
  if (auto why = on_a_stick_being_formatted(*path, JobKind::restore)) return refused(std::move(*why));
  // The jobs in the way are asked before the check's test file is written: the folder may land on a disk
  // another program reads that this one does not list.
  auto judged = judge_destination_against(*path, source, others, required_bytes);
  if (!judged || !judged->allowed) return judged;
  if (auto why = writer_refusal(restore_places(source, *judged, *path))) {
    judged->allowed = false;
    judged->reason = std::move(*why);
    judged->warnings.clear();
    return judged;
  }
  return check_destination_against(*path, source, others, required_bytes);
}

}  // namespace velmora
