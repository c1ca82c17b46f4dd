#pragma once
// The print station: the part of the runtime that makes this screen print.
// It learns from heartbeat answers that jobs wait at the service, claims them
// one at a time, runs each job to its end through the print back end, reports
// every state change, keeps the print journal so that a restart neither
// prints twice nor loses a report, and keeps the printer list fresh for the
// status snapshot.
//
// Threads: the claim task ("bx-print-claim") and the printer-list refresh
// ("bx-print-list") are threads of their own; every back-end call runs on a
// worker thread of its own and is awaited at most `call_limit` (a hung driver
// keeps its worker, whose late result is dropped). Locks: the claim lock may
// be held while the journal's lock is taken, never the other way round; the
// printer lock is never held with the claim lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bx_player/api/client.hpp"
#include "bx_player/print/journal.hpp"
#include "bx_player/print/order.hpp"
#include "bx_player/print/report.hpp"
#include "bx_player/print/system.hpp"
#include "core_wasm/base/json.hpp"
#include "core_wasm/base/result.hpp"

namespace bx_player::print::station {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

inline constexpr std::string_view log_target = "bx_player::print::station";

struct StationTiming {
  // Between "busy" report attempts; also the status poll period of a followed job.
  Duration poll_interval{2'000};
  // Keep-alive "preparing" reports; the repeat period of unchanged "printing" reports.
  Duration report_interval{20'000};
  // A printer list older than this is refreshed when the health report asks for it.
  Duration printer_list_max_age{25'000};
  // The longest a submitted job is followed.
  Duration follow_limit{7'200'000};
  // The longest a followed job goes without a status.
  Duration silence_limit{600'000};
};

// The longest any back-end call is awaited.
inline constexpr Duration default_call_limit{180'000};

enum class ReportResult : std::uint8_t { Accepted = 0, CancelAsked = 1, Rejected = 2, NotClaimed = 3, Undelivered = 4 };

// "brastelline-" and the job id: the spooler's name of the job.
std::string document_name(std::string_view job_id);

// The copies handed to the back end: 0 becomes 1, more than 10 becomes 10.
std::uint32_t copies_to_print(std::uint32_t copies);

// The report request body, keys in byte order; the note cleaned (300 characters).
core_wasm::Json report_body(std::string_view device_id, std::string_view job_id, std::string_view state,
                            const std::optional<std::string>& note);

// The "job" member of a claim answer; null when there is none.
core_wasm::Json claimed_job(const core_wasm::Json& answer);

// A back-end call (or other blocking work) on a worker thread of its own, awaited
// with a limit. The worker keeps the shared state alive; a late result is dropped.
template <class T>
class Pending {
 public:
  explicit Pending(std::function<T()> work) : state_(std::make_shared<State>()) {
    std::thread([state = state_, work = std::move(work)]() mutable {
      std::optional<T> got;
      try {
        got.emplace(work());
      } catch (...) {
        // a fault inside the worker counts as no answer
      }
      std::lock_guard lock(state->mutex);
      state->value = std::move(got);
      state->done = true;
      state->cv.notify_all();
    }).detach();
  }
  // True when the work ended before the deadline.
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_until(lock, deadline, [&] { return state_->done; });
  }
  void wait() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->done; });
  }
  // The result once ended; none while it runs or when the worker failed.
  std::optional<T> take() {
    std::lock_guard lock(state_->mutex);
    if (!state_->done) return std::nullopt;
    return std::move(state_->value);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

class Station : public std::enable_shared_from_this<Station> {
 public:
  using OnChange = std::function<void()>;

  // The journal is "print-journal.json" in the data folder.
  static std::shared_ptr<Station> create(std::shared_ptr<PrintSystem> system, api::ApiClient api,
                                         const std::filesystem::path& data_dir, StationTiming timing,
                                         OnChange on_change, Duration call_limit = default_call_limit);
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // ---- called from the runtime's main loop; none waits for the station
  // Starts a printer-list refresh; while one runs, that one lists once more
  // when it ends (any number of such asks make one more listing).
  void refresh_printers();
  // The printers part of the status snapshot; none while no list was ever taken.
  std::optional<core_wasm::Json> health(const PrinterScan& scan);
  // The heartbeat's count of waiting jobs; may start the claim task.
  void apply_heartbeat(std::uint64_t waiting);
  // Shut-down: every loop of the station ends at its next step.
  void stop();
  bool stopped() const { return stopped_.load(); }

  // ---- the exchanges with the service (block on the network)
  // The claim answer's job (null for none), or the error.
  api::ApiResult<core_wasm::Json> claim_job();
  ReportResult report_job(std::string_view job_id, std::string_view state, const std::optional<std::string>& note);

  // ---- what the job run uses
  const StationTiming& timing() const { return timing_; }
  const std::filesystem::path& journal_path() const { return journal_path_; }
  const api::ApiClient& api() const { return api_; }
  const std::shared_ptr<PrintSystem>& system() const { return system_; }
  // A back-end call on a worker, awaited at most the call limit; none when no answer came.
  template <class T>
  std::optional<T> limited(std::function<T(PrintSystem&)> call) {
    Pending<T> pending([system = system_, call = std::move(call)] { return call(*system); });
    pending.wait_until(Clock::now() + call_limit_);
    return pending.take();
  }
  Duration call_limit() const { return call_limit_; }
  // Waits that long, or less when the station is stopped.
  void pause(Duration d);

  // Another job that the service handed back while a job was followed: kept
  // for the claim task, which takes it up before its next claim. False when
  // the slot is taken already.
  bool hand_over(core_wasm::Json job);
  std::optional<core_wasm::Json> take_handed_over();
  bool has_handed_over();

  // Whether a claim task runs (for tests and the runtime's shut-down log).
  bool claim_task_running();

 private:
  Station(std::shared_ptr<PrintSystem> system, api::ApiClient api, std::filesystem::path journal_path,
          StationTiming timing, OnChange on_change, Duration call_limit);
  // Starts a refresh unless one runs; `again`: a running one lists once more.
  void start_refresh(bool again);
  void run_refresh();
  void run_claim_task();
  // One claimed value: read, resumed from the journal or run as a new job;
  // false to leave the claim loop.
  bool take_claimed(const core_wasm::Json& value);
  // A new job's steps; false to stop claiming in this pass.
  bool run_new_job(const JobOrder& order);

  api::ApiClient api_;
  std::filesystem::path journal_path_;
  StationTiming timing_;
  std::shared_ptr<PrintSystem> system_;
  OnChange on_change_;
  Duration call_limit_;

  std::mutex printer_lock_;
  std::optional<PrinterList> printers_;
  std::optional<Clock::time_point> listed_at_;
  bool refreshing_ = false;
  bool refresh_again_ = false;  // asked for while refreshing_: list once more

  std::mutex claim_lock_;
  bool running_ = false;
  bool again_ = false;
  bool wanted_ = false;
  bool has_run_ = false;

  std::mutex hand_over_lock_;
  std::optional<core_wasm::Json> handed_over_;

  std::mutex pause_lock_;
  std::condition_variable pause_cv_;
  std::atomic<bool> stopped_{false};
};

// ---- the steps of one job

// The page of an order: the printer looked up afresh, the picture and mark
// downloaded, the page composed; or a text for people.
core_wasm::Result<ComposedPage> prepare_page(Station& station, const JobOrder& order);
// Follows the spooler job of an entry to its end, its cancel or the station's stop.
void follow_job(Station& station, journal::Entry& entry);
// Stores the outcome and reports it ("cancelled" is stored as reported).
void finish_job(Station& station, journal::Entry& entry, const std::string& state,
                const std::optional<std::string>& note);
// The service asked to cancel: the spooler job deleted, the outcome "cancelled" settled.
void mark_cancelled(Station& station, journal::Entry& entry);
// Continues an open entry, whatever its stage.
void resume_job(Station& station, journal::Entry entry);

}  // namespace bx_player::print::station
