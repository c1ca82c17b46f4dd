#pragma once
// The print journal: one entry per print job this screen took on, in the
// data folder's "print-journal.json", so that a restart neither prints a job
// twice nor loses a report. No copy in memory: every operation reads the
// file anew under one process-wide lock, and a change rewrites it whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core_wasm/base/result.hpp"

namespace bx_player::print::journal {

struct Outcome {
  std::string state;  // "done", "failed" or "cancelled"
  std::optional<std::string> note;
  bool operator==(const Outcome&) const = default;
};

struct Entry {
  std::string job_id;
  std::string printer;
  std::optional<std::string> sys_id;  // the spooler's job number, once known
  std::int64_t at = 0;                // Unix ms of the first save
  std::optional<Outcome> outcome;     // none while the job runs
  bool reported = false;
  bool operator==(const Entry&) const = default;

  bool finished() const { return outcome.has_value(); }
  bool settled() const { return finished() && reported; }
};

// Settled entries kept; the oldest go first. Open entries are never dropped.
inline constexpr std::size_t max_settled = 200;

class Journal {
 public:
  // The entries; a missing file is empty, an unreadable one is logged, moved
  // aside to "print-journal.broken" and read as empty.
  static std::vector<Entry> load(const std::filesystem::path& path);
  static std::optional<Entry> find(const std::filesystem::path& path, std::string_view job_id);
  static std::vector<Entry> open_entries(const std::filesystem::path& path);
  // Replaces the entry of the same job (in its place) or appends it, prunes and
  // writes the file; errors begin with "print journal: ".
  static core_wasm::Result<void> save(const std::filesystem::path& path, const Entry& entry);
};

// The compact file text of a list of entries (keys in field order).
std::string journal_text(const std::vector<Entry>& entries);
// The entries of a file text, or the parser's error text.
core_wasm::Result<std::vector<Entry>> parse_journal(std::string_view text);

}  // namespace bx_player::print::journal
