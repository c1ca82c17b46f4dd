// The claim task: the print station's worker. Heartbeats start it; each pass
// resumes the journal's open jobs, then claims waiting jobs one at a time and
// drives each new one to the spooler.

#include <pthread.h>

#include <thread>

#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/print/station.hpp"
#include "bx_player/base/time.hpp"

namespace bx_player::print::station {

using core_wasm::Json;
using journal::Entry;
using journal::Journal;

namespace {

constexpr std::size_t claims_per_pass = 50;

std::int64_t claim_now_ms() { return static_cast<std::int64_t>(runtime::now_unix_ms()); }

// Awaits blocking work while keeping the service told: a "preparing" report
// every report interval (the first one interval after the start). A report
// answered with a cancel raises `cancel`; the work goes on either way.
template <class T>
std::optional<T> await_with_keepalive(Station& station, Pending<T>& work, std::optional<Clock::time_point> deadline,
                                      const std::string& job_id, bool& cancel) {
  auto tick = Clock::now() + station.timing().report_interval;
  while (!work.wait_until(deadline ? std::min(tick, *deadline) : tick)) {
    if (deadline && Clock::now() >= *deadline) return std::nullopt;
    if (station.report_job(job_id, "preparing", std::nullopt) == ReportResult::CancelAsked) cancel = true;
    tick += station.timing().report_interval;
  }
  return work.take();
}

// What a "preparing" report means for the job: go on with it, drop it, or stop claiming.
enum class Next { proceed, drop, stop };

Next after_preparing(ReportResult result) {
  switch (result) {
    case ReportResult::Accepted:
      return Next::proceed;
    case ReportResult::Undelivered:
      return Next::stop;
    default:
      return Next::drop;  // not ours any more, refused, or cancelled
  }
}

}  // namespace

void Station::apply_heartbeat(std::uint64_t waiting) {
  if (stopped()) return;
  {
    std::lock_guard lock(claim_lock_);
    if (waiting != 0) wanted_ = true;
    if (running_) {
      again_ = true;
      return;
    }
    // The claim lock is held while the journal is read: that order only.
    if (!wanted_ && has_run_ && Journal::open_entries(journal_path_).empty()) return;
    running_ = true;
  }
  try {
    std::thread([self = shared_from_this()] {
      ::pthread_setname_np(::pthread_self(), "bx-print-claim");
      self->run_claim_task();
    }).detach();
  } catch (const std::system_error& e) {
    log::error(log_target, std::string("print claim: no thread: ") + e.what());
    std::lock_guard lock(claim_lock_);
    running_ = false;
  }
}

void Station::run_claim_task() {
  for (;;) {
    bool wanted = false;
    {
      std::lock_guard lock(claim_lock_);
      wanted = wanted_;
      again_ = false;
      wanted_ = false;
      has_run_ = true;
    }
    for (auto& entry : Journal::open_entries(journal_path_)) {
      if (stopped()) break;
      resume_job(*this, std::move(entry));
    }
    if (wanted || has_handed_over()) {
      std::size_t claims = 0;
      for (;;) {
        if (stopped()) break;
        // A job the service handed back while another was followed goes first.
        if (auto handed = take_handed_over()) {
          if (!take_claimed(*handed)) break;
          continue;
        }
        if (!wanted || claims == claims_per_pass) break;
        ++claims;
        auto got = claim_job();
        if (!got) {
          log::warn(log_target, "print claim: " + runtime::log_safe(got.error().text()));
          break;
        }
        if (got->is_null()) break;
        if (!take_claimed(*got)) break;
      }
    }
    std::lock_guard lock(claim_lock_);
    if ((again_ || has_handed_over()) && !stopped()) continue;
    running_ = false;
    return;
  }
}

bool Station::take_claimed(const Json& value) {
  auto order = read_job_order(value);
  if (!order) {
    log::warn(log_target, "print job unreadable: " + runtime::log_safe(order.error()));
    if (value.is_object())
      if (auto id = value.find("id"); id != value.end() && id->is_string())
        (void)report_job(id->get<std::string>(), "failed", std::string("This player cannot read the job. Update it."));
    return false;
  }
  log::info(log_target, "print job " + runtime::log_safe(order->id) + " (" + runtime::log_safe(order->kind) + ") for " +
                            runtime::log_safe(order->printer_id));
  bool go_on = true;
  if (auto known = Journal::find(journal_path_, order->id))
    resume_job(*this, std::move(*known));  // claimed again: never printed twice
  else
    go_on = run_new_job(*order);
  on_change_();
  refresh_printers();
  return go_on;
}

bool Station::run_new_job(const JobOrder& order) {
  const std::string document = document_name(order.id);

  // 1. Already in the spooler (a crash between the submit and the journal)? Adopt it.
  auto found = limited<core_wasm::Result<std::optional<std::string>>>(
      [printer = order.printer_id, document](PrintSystem& s) { return s.queue_state(printer, document); });
  if (found && *found && found->value()) {
    Entry entry{order.id, order.printer_id, found->value(), claim_now_ms(), std::nullopt, false};
    (void)Journal::save(journal_path_, entry);
    resume_job(*this, std::move(entry));
    return true;
  }

  // 2. Tell the service the job is being prepared.
  // Dropped: go on with the next claim; undelivered: stop claiming.
  if (auto next = after_preparing(report_job(order.id, "preparing", std::nullopt)); next != Next::proceed)
    return next == Next::drop;

  // 3. The page, with keep-alive reports.
  std::shared_ptr<ComposedPage> page;
  {
    bool cancel = false;
    auto self = shared_from_this();
    Pending<core_wasm::Result<ComposedPage>> work([self, order] { return prepare_page(*self, order); });
    auto made = await_with_keepalive(*this, work, std::nullopt, order.id, cancel);
    if (cancel) return true;  // the service cancelled it: no further report
    if (!made) made.emplace(core_wasm::Result<ComposedPage>::failure("The page could not be drawn."));
    if (!*made) {
      (void)report_job(order.id, "failed", made->error());
      return true;
    }
    page = std::make_shared<ComposedPage>(std::move(made->value()));
  }

  // 4. Once more before the submit; a stopping station submits nothing.
  if (auto next = after_preparing(report_job(order.id, "preparing", std::nullopt)); next != Next::proceed)
    return next == Next::drop;
  if (stopped()) return false;

  // 5. The journal first, so that a crash during the submit is found again.
  Entry entry{order.id, order.printer_id, std::nullopt, claim_now_ms(), std::nullopt, false};
  if (auto saved = Journal::save(journal_path_, entry); !saved) {
    log::error(log_target, saved.error());
    (void)report_job(order.id, "failed", std::string("This screen cannot write to its disk, so it did not print."));
    return false;
  }

  // 6. The submit, limited, with keep-alive reports.
  bool cancel = false;
  Pending<SubmitOutcome> work([system = system_, page, order, document] {
    return system->submit_job(
        SubmitRequest{order.printer_id, document, *page, order.paper, order.options, copies_to_print(order.copies)});
  });
  auto outcome = await_with_keepalive(*this, work, Clock::now() + call_limit_, order.id, cancel)
                     .value_or(SubmitOutcome(Unconfirmed{"The print system did not answer."}));
  if (auto* refused = std::get_if<Refused>(&outcome)) {
    log::warn(log_target, "print job " + runtime::log_safe(order.id) + ": " + runtime::log_safe(refused->text));
    finish_job(*this, entry, "failed", refused->text);
  } else if (auto* unconfirmed = std::get_if<Unconfirmed>(&outcome)) {
    log::warn(log_target, "print job " + runtime::log_safe(order.id) + ": " + runtime::log_safe(unconfirmed->text));
    resume_job(*this, std::move(entry));
  } else {
    entry.sys_id = std::get<Submitted>(outcome).job_number;
    if (auto saved = Journal::save(journal_path_, entry); !saved) log::error(log_target, saved.error());
    if (cancel)
      mark_cancelled(*this, entry);
    else
      follow_job(*this, entry);
  }
  return true;
}

}  // namespace bx_player::print::station
