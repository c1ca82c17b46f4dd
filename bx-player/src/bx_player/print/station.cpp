// The print station record: its exchanges with the service, the printer list
// and its health part.

#include "bx_player/print/station.hpp"

#include <pthread.h>

#include <thread>

#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"

namespace bx_player::print::station {

using core_wasm::Json;

std::string document_name(std::string_view job_id) { return "brastelline-" + std::string(job_id); }

std::uint32_t copies_to_print(std::uint32_t copies) {
  if (copies == 0) return 1;
  return copies > 10 ? 10 : copies;
}

Json report_body(std::string_view device_id, std::string_view job_id, std::string_view state,
                 const std::optional<std::string>& note) {
  Json body = Json::object();  // written in byte order of the keys
  body["device_id"] = std::string(device_id);
  body["job_id"] = std::string(job_id);
  if (note) body["note"] = clean_text(*note, 300);
  body["state"] = std::string(state);
  return body;
}

Json claimed_job(const Json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("job");
  return it == answer.end() ? Json(nullptr) : *it;
}

std::shared_ptr<Station> Station::create(std::shared_ptr<PrintSystem> system, api::ApiClient api,
                                         const std::filesystem::path& data_dir, StationTiming timing,
                                         OnChange on_change, Duration call_limit) {
  return std::shared_ptr<Station>(new Station(std::move(system), std::move(api), data_dir / "print-journal.json",
                                              timing, std::move(on_change), call_limit));
}

Station::Station(std::shared_ptr<PrintSystem> system, api::ApiClient api, std::filesystem::path journal_path,
                 StationTiming timing, OnChange on_change, Duration call_limit)
    : api_(std::move(api)),
      journal_path_(std::move(journal_path)),
      timing_(timing),
      system_(std::move(system)),
      on_change_(on_change ? std::move(on_change) : OnChange([] {})),
      call_limit_(call_limit) {}

void Station::stop() {
  {
    std::lock_guard lock(pause_lock_);
    stopped_.store(true);
  }
  pause_cv_.notify_all();
}

void Station::pause(Duration d) {
  std::unique_lock lock(pause_lock_);
  pause_cv_.wait_for(lock, d, [&] { return stopped_.load(); });
}

// ---- the service

api::ApiResult<Json> Station::claim_job() {
  auto answer = api_.post("/api/player/print/claim", Json{{"device_id", api_.device_id}});
  if (!answer) return api::ApiResult<Json>(answer.error());
  return claimed_job(*answer);
}

ReportResult Station::report_job(std::string_view job_id, std::string_view state,
                                 const std::optional<std::string>& note) {
  const Json body = report_body(api_.device_id, job_id, state, note);
  for (int attempts = 1;; ++attempts) {
    auto answer = api_.post("/api/player/print/report", body);
    if (answer) {
      const Json& a = *answer;
      if (a.is_object())
        if (auto it = a.find("cancel"); it != a.end() && it->is_boolean() && it->get<bool>())
          return ReportResult::CancelAsked;
      return ReportResult::Accepted;
    }
    const api::ApiError& e = answer.error();
    if (e.status == 409 && e.code == "busy") {
      // The service is busy with this job: ask again shortly, five times at
      // most; a stop of the station ends the wait and the asking.
      pause(timing_.poll_interval);
      if (attempts < 5 && !stopped()) continue;
      return ReportResult::Undelivered;
    }
    if (e.status == 409 && e.code == "not_claimed") return ReportResult::NotClaimed;
    if (e.status < 400 || e.status >= 500 || e.status == 401 || e.status == 429) {
      log::warn(log_target, "print report " + runtime::log_safe(job_id) + ": " + runtime::log_safe(e.text()));
      return ReportResult::Undelivered;
    }
    log::warn(log_target, "print report " + runtime::log_safe(job_id) + ": " + runtime::log_safe(e.code) + " (" +
                              std::to_string(e.status) + ")");
    return ReportResult::Rejected;
  }
}

// ---- the printer list

namespace {

bool same_list(const std::optional<PrinterList>& a, const PrinterList& b) { return a && *a == b; }

void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace

void Station::refresh_printers() { start_refresh(true); }

void Station::start_refresh(bool again) {
  if (stopped()) return;
  {
    std::lock_guard lock(printer_lock_);
    if (refreshing_) {
      // The running listing may have been taken before what made this ask
      // (a printer added, say): it lists again when it ends.
      if (again) refresh_again_ = true;
      return;
    }
    refreshing_ = true;
  }
  std::thread([self = shared_from_this()] {
    name_this_thread("bx-print-list");
    self->run_refresh();
  }).detach();
}

void Station::run_refresh() {
  for (bool again = true; again;) {
    auto listed =
        limited<core_wasm::Result<std::vector<PrinterInfo>>>([](PrintSystem& s) { return s.list_printers(); });
    PrinterList list;
    if (!listed)
      list = std::string("The print system does not answer.");
    else if (*listed)
      list = std::move(listed->value());
    else
      list = std::string(listed->error());
    bool changed = false;
    {
      std::lock_guard lock(printer_lock_);
      again = refresh_again_ && !stopped();
      refresh_again_ = false;
      refreshing_ = again;
      listed_at_ = Clock::now();
      changed = !same_list(printers_, list);
      printers_ = std::move(list);
    }
    if (changed && !stopped()) on_change_();
  }
}

std::optional<Json> Station::health(const PrinterScan& scan) {
  std::optional<Json> value;
  bool stale = false;
  {
    std::lock_guard lock(printer_lock_);
    stale = !listed_at_ || Clock::now() - *listed_at_ >= timing_.printer_list_max_age;
    if (printers_) value = printers_report(*printers_, scan);
  }
  // A stale list is mended by a refresh that runs already: no second one.
  if (stale) start_refresh(false);
  return value;
}

// ---- the hand-over of a job given back by a re-claim

bool Station::hand_over(Json job) {
  std::lock_guard lock(hand_over_lock_);
  if (handed_over_) return false;
  handed_over_ = std::move(job);
  return true;
}

std::optional<Json> Station::take_handed_over() {
  std::lock_guard lock(hand_over_lock_);
  auto job = std::move(handed_over_);
  handed_over_.reset();
  return job;
}

bool Station::has_handed_over() {
  std::lock_guard lock(hand_over_lock_);
  return handed_over_.has_value();
}

bool Station::claim_task_running() {
  std::lock_guard lock(claim_lock_);
  return running_;
}

}  // namespace bx_player::print::station
