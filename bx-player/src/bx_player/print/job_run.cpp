// The steps of one print job: its page, following it in the spooler, its end,
// a cancel at the service's request and picking it up again from the journal.

#include <algorithm>

#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/print/compose.hpp"
#include "bx_player/print/fetch.hpp"
#include "bx_player/print/station.hpp"
#include "bx_player/base/time.hpp"

namespace bx_player::print::station {

using core_wasm::Json;
using journal::Entry;
using journal::Journal;
using journal::Outcome;

namespace {

constexpr std::string_view check_the_printer = "Check the printer.";

// The reason of a failed status read as the debug line shows it: None, or Some("text").
std::string no_status_reason(const std::optional<std::string>& error) {
  // Only quotes and backslashes are escaped here, so a"b becomes Some("a\"b"); follow_job passes
  // the result through log_safe before logging it.
  if (!error) return "None";
  std::string out = "Some(\"";
  for (char c : *error) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

std::int64_t wall_now_ms() { return static_cast<std::int64_t>(runtime::now_unix_ms()); }

}  // namespace

// Stops at the first step that fails and returns a sentence for it; nothing is sent to the printer
// or saved in the journal here. The printer is looked up first, so a job for an unknown printer
// costs no download.
core_wasm::Result<ComposedPage> prepare_page(Station& station, const JobOrder& order) {
  using R = core_wasm::Result<ComposedPage>;
  auto listed = station.limited<core_wasm::Result<std::vector<PrinterInfo>>>(
      [](PrintSystem& s) { return s.list_printers(); });
  // The result has two layers: the outer one is empty when the limited call brought nothing back,
  // the inner one carries the print system's own error, whose text is passed on unchanged.
  if (!listed) return R::failure("The print system does not answer.");
  if (!*listed) return R::failure(listed->error());
  const auto& printers = listed->value();
  auto printer = std::find_if(printers.begin(), printers.end(), [&](const PrinterInfo& p) { return p.id == order.printer_id; });
  if (printer == printers.end()) return R::failure("That printer is not set up on this screen.");

  std::optional<std::string> picture, mark;
  if (order.kind == "photo") {
    if (!order.art_url) return R::failure("The job came without its picture.");
    auto got = fetch_picture(station.api(), *order.art_url);
    if (!got) return R::failure(got.error());
    picture = std::move(*got);
    // The mark is optional, but once the order names one, a failed download fails the whole page
    // rather than printing without it.
    if (order.mark_url) {
      auto got_mark = fetch_picture(station.api(), *order.mark_url);
      if (!got_mark) return R::failure(got_mark.error());
      mark = std::move(*got_mark);
    }
  }

  // The paper's id stands in for its name when the printer does not list that paper, or lists it
  // without a name.
  std::string paper_name = order.paper.id;
  for (const auto& paper : printer->papers)
    if (paper.id == order.paper.id) {
      if (paper.name) paper_name = *paper.name;
      break;
    }
  // No time limit: the drawing is ours, bounded by the picture size limits.
  Pending<R> drawing([name = printer->name, paper_name, order, picture = std::move(picture), mark = std::move(mark)]() mutable {
    // The picture and mark are moved out of the captures, which is why the lambda is mutable; a
    // second run would find them moved from.
    return compose::compose_blocking(name, paper_name, order, std::move(picture), std::move(mark));
  });
  drawing.wait();
  auto drawn = drawing.take();
  if (!drawn) return R::failure("The page could not be drawn.");
  return std::move(*drawn);
}

// The outcome is saved before it is reported. If the program stops between the two, the journal
// still holds an outcome with reported false, and resume_job sends it again without touching the
// printer.
void finish_job(Station& station, Entry& entry, const std::string& state, const std::optional<std::string>& note) {
  log::info(log_target,
            "print job " + runtime::log_safe(entry.job_id) + ": " + state + " " + runtime::log_safe(note.value_or("")));
  entry.outcome = Outcome{state, note};
  // A "cancelled" end counts as reported at once, so it is saved a single time and no report goes
  // out.
  entry.reported = state == "cancelled";
  (void)Journal::save(station.journal_path(), entry);
  if (entry.reported) return;
  switch (station.report_job(entry.job_id, state, note)) {
    case ReportResult::Accepted:
    case ReportResult::CancelAsked:
    case ReportResult::Rejected:
      // A refusal or a cancel request settles the entry just as acceptance does: the service has
      // answered, so this end is not sent again.
      entry.reported = true;
      (void)Journal::save(station.journal_path(), entry);
      break;
    case ReportResult::NotClaimed:
    case ReportResult::Undelivered:
      break;  // the next pass of the claim task reports it again
  }
}

// Makes no report, since follow_job comes here on the service's own request. The entry is settled
// even when the print system cannot cancel the job, so that failure goes no further than the log.
void mark_cancelled(Station& station, Entry& entry) {
  if (entry.sys_id) {
    auto done = station.limited<core_wasm::Result<void>>(
        [printer = entry.printer, id = *entry.sys_id](PrintSystem& s) { return s.cancel_job(printer, id); });
    if (done && !*done)
      log::warn(log_target, "print job " + runtime::log_safe(entry.job_id) + ": " + runtime::log_safe(done->error()));
  }
  entry.outcome = Outcome{"cancelled", std::nullopt};
  entry.reported = true;
  if (auto saved = Journal::save(station.journal_path(), entry); !saved) log::error(log_target, saved.error());
}

// Polls the print system until the job ends, a limit passes or the station stops. On a stop the
// entry keeps its sys_id and gets no outcome, so resume_job can follow it again later.
void follow_job(Station& station, Entry& entry) {
  if (!entry.sys_id) return;
  const StationTiming& t = station.timing();
  const auto started = Clock::now();
  // Starting from the same moment gives a print system that never answers the full silence_limit
  // before the job is failed.
  auto last_good = started;
  struct Sent {
    Clock::time_point at;
    std::optional<std::string> note;
  };
  std::optional<Sent> last_report;
  // Set once the service rejects a "printing" report. Such reports then cease, but polling goes
  // on, and finish_job still reports the end.
  bool printing_stopped = false;

  while (!station.stopped()) {
    std::optional<std::string> state_text;
    auto status = station.limited<core_wasm::Result<JobStatus>>(
        [printer = entry.printer, id = *entry.sys_id](PrintSystem& s) { return s.job_status(printer, id); });
    if (!status || !*status) {
      std::optional<std::string> error;
      if (status) error = status->error();
      log::debug(log_target, "print job " + runtime::log_safe(entry.job_id) + ": no status (" +
                                 runtime::log_safe(no_status_reason(error)) + ")");
      if (Clock::now() - last_good > t.silence_limit) {
        finish_job(station, entry, "failed", std::string(check_the_printer));
        return;
      }
    } else {
      last_good = Clock::now();
      const JobStatus& s = status->value();
      switch (s.state) {
        case JobState::Queued:
        case JobState::Printing:
        case JobState::Held:
          state_text = printer_state_text(s.reasons);
          break;
        case JobState::Done:
          // A job can finish before the first poll sees it printing; the service then still gets
          // "printing" ahead of "done". The answer is ignored because the job is already over.
          if (!last_report && !printing_stopped) (void)station.report_job(entry.job_id, "printing", std::nullopt);
          finish_job(station, entry, "done", std::nullopt);
          return;
        case JobState::Cancelled:
          finish_job(station, entry, "failed", std::string("Cancelled at the printer."));
          return;
        case JobState::Failed: {
          auto text = printer_state_text(s.reasons);
          auto detail = failure_text_detail(text);
          finish_job(station, entry, "failed", (detail ? *detail : failure_text(text)) + " " + std::string(check_the_printer));
          return;
        }
        case JobState::Lost:
          finish_job(station, entry, "failed", std::string(check_the_printer));
          return;
      }
    }

    // Counted from the start of this call, so a job picked up again gets the whole limit anew. The
    // check comes after the status read, so a job that has just ended is reported by its real end.
    if (Clock::now() - started > t.follow_limit) {
      (void)station.limited<core_wasm::Result<void>>(
          [printer = entry.printer, id = *entry.sys_id](PrintSystem& s) { return s.cancel_job(printer, id); });
      finish_job(station, entry, "failed", "The printer did not finish. " + std::string(check_the_printer));
      return;
    }

    const auto now = Clock::now();
    // Sends on the first cycle, after each report_interval, and at once when the note changes, for
    // example from none to some text.
    const bool send = !printing_stopped &&
                      (!last_report || now - last_report->at >= t.report_interval || last_report->note != state_text);
    if (send) {
      switch (station.report_job(entry.job_id, "printing", state_text)) {
        case ReportResult::Accepted:
        case ReportResult::Undelivered:
          // An undelivered report is recorded like an accepted one, so the next try waits for the
          // interval or a new note instead of repeating on every poll.
          last_report = Sent{now, state_text};
          break;
        case ReportResult::CancelAsked:
          mark_cancelled(station, entry);
          return;
        case ReportResult::Rejected:
          printing_stopped = true;
          last_report = Sent{now, state_text};
          break;
        case ReportResult::NotClaimed: {
          // The service lost our claim: claim again. Our own job back means
          // "printing" goes again next cycle. Another job it hands over is
          // kept for the claim task, which prints it before its next claim;
          // while one is kept already, no claim is made, so none is lost.
          last_report = Sent{now, state_text};
          if (station.has_handed_over()) break;
          auto again = station.claim_job();
          if (!again) break;
          const Json& job = *again;
          if (job.is_null()) break;
          if (job.is_object())
            if (auto id = job.find("id"); id != job.end() && id->is_string() && id->get<std::string>() == entry.job_id) {
              last_report.reset();
              break;
            }
          if (!station.hand_over(job))
            log::warn(log_target, "print job " + runtime::log_safe(entry.job_id) + ": a job handed back was not kept");
          break;
        }
      }
    }
    station.pause(t.poll_interval);
  }
}

void resume_job(Station& station, Entry entry) {
  if (entry.outcome) {
    // finish_job replaces entry.outcome while still using its state and note arguments, so they
    // are passed from a copy.
    const Outcome o = *entry.outcome;
    finish_job(station, entry, o.state, o.note);
    return;
  }
  if (entry.sys_id) {
    follow_job(station, entry);
    return;
  }
  // With no sys_id saved, the document name made from the job's id is the only link to the print
  // system's queue.
  auto found = station.limited<core_wasm::Result<std::optional<std::string>>>(
      [printer = entry.printer, doc = document_name(entry.job_id)](PrintSystem& s) {
        return s.queue_state(printer, doc);
      });
  if (found && *found) {
    if (const auto& number = found->value()) {
      entry.sys_id = *number;
      (void)Journal::save(station.journal_path(), entry);
      follow_job(station, entry);
    } else {
      // The print system answered but has no such document. The job is failed rather than
      // submitted again.
      finish_job(station, entry, "failed", std::string(check_the_printer));
    }
    return;
  }
  // No answer leaves the entry open for a later try until it is too old. Its age is in wall-clock
  // milliseconds, because at comes from the journal: were the limit 60000, an entry with at
  // 1000000 would first fail at 1060001.
  if (wall_now_ms() - entry.at > station.timing().silence_limit.count())
    finish_job(station, entry, "failed", std::string(check_the_printer));
}

}  // namespace bx_player::print::station
