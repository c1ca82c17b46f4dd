/*
 * Answers back-end calls from plain fields that a test fills in, and keeps what was asked in other
 * fields for the test to check. One mutex guards both, so a test that holds it makes the next
 * listing hang, which is how a print system that does not answer is played. The two counters are
 * atomic and go up before the mutex is taken, so a call that is stuck can already be seen. A held
 * submit is different: it sleeps on a condition variable and leaves the mutex free.
 */
#pragma once
// A print back end that answers as a test scripts it and records what it was asked.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "bx_player/print/system.hpp"

namespace bx_player::print::testing {

struct SubmitSeen {
  std::string printer;
  std::string document;
  std::uint32_t copies = 0;
  std::uint32_t width = 0;
};

class ScriptedPrintSystem final : public PrintSystem {
 public:
  using Listing = core_wasm::Result<std::vector<PrinterInfo>>;
  using Lookup = core_wasm::Result<std::optional<std::string>>;
  using Status = core_wasm::Result<JobStatus>;

  // ---- the script (set before use, or under `lock`)
  std::mutex lock;
  Listing listing = std::vector<PrinterInfo>{};
  Lookup lookup = std::optional<std::string>{};
  std::deque<SubmitOutcome> submits;  // empty: Submitted "7"
  std::deque<Status> statuses;        // the last one repeats; empty: Done
  core_wasm::Result<void> cancel_result{};
  // While set, submit_job waits until it is cleared.
  bool hold_submit = false;
  std::condition_variable released;

  // ---- what it was asked
  std::vector<SubmitSeen> submitted;
  std::vector<std::string> cancelled;  // job numbers
  std::atomic<int> listings{0};
  std::atomic<int> status_reads{0};

  Listing list_printers() override {
    ++listings;
    std::lock_guard l(lock);
    return listing;
  }
  SubmitOutcome submit_job(const SubmitRequest& r) override {
    std::unique_lock l(lock);
    // The request is recorded only after the release, so `submitted` stays empty while a submit
    // hangs.
    released.wait(l, [&] { return !hold_submit; });
    submitted.push_back({r.printer, r.document, r.copies, r.page.width});
    if (submits.empty()) return Submitted{"7"};
    auto o = submits.front();
    submits.pop_front();
    return o;
  }
  Lookup queue_state(const std::string&, const std::string&) override {
    std::lock_guard l(lock);
    return lookup;
  }
  Status job_status(const std::string&, const std::string&) override {
    ++status_reads;
    std::lock_guard l(lock);
    if (statuses.empty()) return JobStatus{{}, JobState::Done};
    auto s = statuses.front();
    // With {Queued, Done} the first read gives Queued and each later one gives Done.
    if (statuses.size() > 1) statuses.pop_front();
    return s;
  }
  core_wasm::Result<void> cancel_job(const std::string&, const std::string& number) override {
    std::lock_guard l(lock);
    cancelled.push_back(number);
    return cancel_result;
  }
  void release_submit() {
    {
      // The flag changes under the mutex, so a submit cannot miss the wake-up between its check
      // and its sleep.
      std::lock_guard l(lock);
      hold_submit = false;
    }
    released.notify_all();
  }
};

inline PrinterInfo test_printer(std::string id) {
  PrinterInfo p;
  p.id = id;
  p.name = "Printer " + id;
  p.state = "ready";
  PrinterPaper paper;
  paper.id = "cups:custom_50x50mm";
  paper.name = "Square";
  paper.w_um = 50000;
  paper.h_um = 50000;
  p.papers.push_back(paper);
  return p;
}

}  // namespace bx_player::print::testing
