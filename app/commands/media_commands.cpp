// The rescue stick: can one be built and onto which sticks, are the two rescue programs beside the main
// program, start a build, follow it. Cancelling a build is the dispatcher's own `cancel_rescue_media`.
#include "commands/commands.h"
#include "commands/records_json.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "recover/destination.h"
#include "recover/job_registry.h"
#include "recover/media_build.h"
#include "recover/media_precheck.h"

namespace velmora::app {

namespace {

struct RescuePayloads {
  std::vector<std::string> found;    // full paths
  std::vector<std::string> missing;  // file names
};

constexpr const char* kPayloadNames[] = {"velmora-native.exe", "velmora-cli.exe"};

// The payload programs beside the running executable; with no folder to be had, the names alone, which are
// looked up in the current folder.
RescuePayloads find_rescue_payloads() {
  std::string folder;
  char separator = '\\';
  if (auto exe = platform::module_path()) {
    const size_t cut = exe->find_last_of("\\/");
    if (cut != std::string::npos && cut != 0) {
      folder = exe->substr(0, cut);
      separator = (*exe)[cut];
    } else if (cut == 0) {
      folder = exe->substr(0, 1);
      separator = (*exe)[0];
    }
  }
  RescuePayloads out;
  for (const char* name : kPayloadNames) {
    std::string path;
    if (!folder.empty()) {
      path = folder;
      if (path.back() != separator) path.push_back(separator);
    }
    path += name;
    if (platform::file_attributes(path))
      out.found.push_back(std::move(path));
    else
      out.missing.emplace_back(name);
  }
  return out;
}

}  // namespace

Answer rescue_media_status(const CommandCall& /*call*/) {
  // A table that cannot tell what is being recovered leaves no stick safe to format.
  auto in_use = sources_in_use();
  MediaPrecheck check = rescue_media_precheck(in_use ? *in_use : std::vector<SourceInfo>{});
  if (!in_use) {
    for (MediaTarget& t : check.targets) t.refused = in_use.error();
    check.ready = false;
    check.message = in_use.error();
  }
  JsonWriter w(1024);
  write_media_precheck(w, check);
  return JsonText{w.take()};
}

Answer rescue_media_payloads(const CommandCall&) {
  const RescuePayloads p = find_rescue_payloads();
  JsonWriter w(512);
  w.begin_object().key("found").begin_array();
  for (const auto& f : p.found) w.string(f);
  w.end_array().key("missing").begin_array();
  for (const auto& m : p.missing) w.string(m);
  w.end_array().end_object();
  return JsonText{w.take()};
}

Answer start_rescue_media(const CommandCall& call) {
  auto request = call.arguments().get("options", read_media_request);
  if (!request) return std::move(request).error();
  const RescuePayloads payloads = find_rescue_payloads();
  if (payloads.found.empty()) {
    std::string names;
    for (const auto& m : payloads.missing) names += (names.empty() ? "" : "、") + m;
    return CoreError::other("找不到要放進映像的程式（缺少 " + names +
                            "）。請確認它們跟主程式在同一個資料夾。");
  }
  // A running build is refused by the core; the start mark also keeps two starts that arrive together from
  // replacing each other's job in the slot.
  AppState& state = call.state;
  Reservation<MediaJob> reservation(state.media, state.media.reserve([](const MediaJob&) { return false; }));
  if (!reservation) return CoreError::other("已有救援媒體製作工作進行中。請等它完成或取消後再試。");
  // Held until the job is stored. Nothing of the build lands on a disk a job of the machine reads, nor is
  // a stick formatted that one writes onto or reads: the core's start asks the job registry.
  std::lock_guard<std::mutex> writers(state.writers);
  auto job = start_rescue_media_job(*request, payloads.found, "VELMORA");
  if (!job) return std::move(job).error();
  reservation.store(std::move(job).value());
  return json_null();
}

Answer rescue_media_progress(const CommandCall& call) {
  std::optional<MediaStatus> status = call.state.media.with([](MediaJob* job) -> std::optional<MediaStatus> {
    if (job == nullptr) return std::nullopt;
    return media_status_snapshot(*job);
  });
  MediaStatus s;
  if (status) {
    s = std::move(*status);
  } else {
    s.running = false;
    s.finished = false;
    s.step = 0;
    s.total_steps = 0;
    s.percent = 0;
    s.current.clear();
    s.elapsed_seconds = 0;
  }
  JsonWriter w(256 + 96 * s.log.size());
  write_media_status(w, s);
  return JsonText{w.take()};
}

}  // namespace velmora::app
