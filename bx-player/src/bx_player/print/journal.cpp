// The print journal on disk.

#include "bx_player/print/journal.hpp"

#include <algorithm>
#include <system_error>
#include <cstdio>
#include <mutex>

#include "bx_player/base/log.hpp"
#include "bx_player/store/store.hpp"
#include "core_wasm/base/json.hpp"
#include "core_wasm/base/reader.hpp"

namespace jr = bx_player::print::journal;

template <>
struct core_wasm::reader::Spec<jr::Outcome> {
  using R = jr::Outcome;
  static constexpr std::string_view name = "Outcome";
  static constexpr auto fields = std::tuple{required("state", &R::state), field("note", &R::note)};
};

// The keys here and in the Outcome spec must match those journal_text writes. Otherwise a saved
// journal could fail to parse, and load_locked would put it aside and carry on with an empty list.
template <>
struct core_wasm::reader::Spec<jr::Entry> {
  using R = jr::Entry;
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields =
      std::tuple{required("job_id", &R::job_id), required("printer", &R::printer), field("sys_id", &R::sys_id),
                 required("at", &R::at, i64),    field("outcome", &R::outcome), required("reported", &R::reported)};
};

namespace bx_player::print::journal {
namespace fs = std::filesystem;
using core_wasm::Json;
using core_wasm::OrderedJson;

namespace {

constexpr std::string_view target = "bx_player::print::journal";

// One lock serves every journal path in the process. It is not recursive, so a method that holds
// it must call load_locked, never Journal::load.
std::mutex& journal_lock() {
  static std::mutex m;
  return m;
}

fs::path with_extension(const fs::path& path, std::string_view ext) {
  fs::path p = path;
  p.replace_extension(ext);
  return p;
}

// The whole file, or none when it cannot be read (missing, refused, not a file).
std::optional<std::string> read_bytes(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  // The "e" opens the file close-on-exec, so a child process does not inherit the handle.
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart, so a
  // half-read file is not taken for the journal.
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return std::nullopt;
  return out;
}

// The caller must hold journal_lock. A missing or unreadable file gives an empty list and stays
// where it is. Text that does not parse is moved to the "broken" extension first, because the next
// save would otherwise write over it.
std::vector<Entry> load_locked(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return {};
  auto parsed = parse_journal(*bytes);
  if (parsed) return std::move(*parsed);
  log::error(target, "print journal unreadable (" + parsed.error() + "); kept aside");
  std::error_code ec;
  fs::rename(path, with_extension(path, "broken"), ec);
  return {};
}

// Drops settled entries from the front of the list until max_settled remain; open ones always
// stay. Were the limit 2, a list of settled A, open B, settled C and settled D would have 3
// settled, so drop is 1 and B, C, D are kept in order.
void prune(std::vector<Entry>& entries) {
  std::size_t settled = 0;
  for (const auto& e : entries) settled += e.settled();
  if (settled <= max_settled) return;
  std::size_t drop = settled - max_settled;
  std::vector<Entry> kept;
  kept.reserve(entries.size() - drop);
  for (auto& e : entries) {
    if (drop > 0 && e.settled()) {
      --drop;
      continue;
    }
    kept.push_back(std::move(e));
  }
  entries = std::move(kept);
}

// Writes "print-journal.tmp", flushes it, renames it over the journal and
// flushes the folder, so that the rename itself survives a power cut; a failed
// write leaves no partial temporary file behind.
core_wasm::Result<void> write_journal(const fs::path& path, const std::string& text) {
  auto written = store::write_atomic(path, text, store::Access::shared, with_extension(path, "tmp"));
  if (!written) return core_wasm::Error{"print journal: " + written.error()};
  return {};
}

}  // namespace

std::string journal_text(const std::vector<Entry>& entries) {
  OrderedJson list = OrderedJson::array();
  for (const auto& e : entries) {
    OrderedJson o = OrderedJson::object();
    o["job_id"] = e.job_id;
    o["printer"] = e.printer;
    o["sys_id"] = e.sys_id ? OrderedJson(*e.sys_id) : OrderedJson(nullptr);
    o["at"] = e.at;
    if (e.outcome) {
      OrderedJson out = OrderedJson::object();
      out["state"] = e.outcome->state;
      out["note"] = e.outcome->note ? OrderedJson(*e.outcome->note) : OrderedJson(nullptr);
      o["outcome"] = std::move(out);
    } else {
      o["outcome"] = nullptr;
    }
    o["reported"] = e.reported;
    list.push_back(std::move(o));
  }
  // Compact output on one line. Bytes that are not valid UTF-8 are replaced, where the default
  // handler would throw, so an odd printer note cannot stop a save.
  return list.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

core_wasm::Result<std::vector<Entry>> parse_journal(std::string_view text) {
  // An object with the same key twice is an error here, not a silent choice between the two
  // values; load_locked then puts the file aside.
  auto json = core_wasm::parse_json(text, core_wasm::DuplicateKeys::refuse);
  if (!json) return core_wasm::Error{json.error()};
  return core_wasm::reader::read_result(
      [&] { return core_wasm::reader::list(core_wasm::reader::record<Entry>())(*json); });
}

std::vector<Entry> Journal::load(const fs::path& path) {
  std::lock_guard lock(journal_lock());
  return load_locked(path);
}

std::optional<Entry> Journal::find(const fs::path& path, std::string_view job_id) {
  std::lock_guard lock(journal_lock());
  // The list is a temporary owned by this loop, so the match can be moved out. The first match is
  // enough, as save keeps one entry per job_id.
  for (auto& e : load_locked(path))
    if (e.job_id == job_id) return std::move(e);
  return std::nullopt;
}

std::vector<Entry> Journal::open_entries(const fs::path& path) {
  std::lock_guard lock(journal_lock());
  std::vector<Entry> open;
  for (auto& e : load_locked(path))
    if (!e.settled()) open.push_back(std::move(e));
  return open;
}

// Reads, changes and rewrites the whole journal under one hold of the lock, so two threads saving
// different jobs cannot lose each other's entry. A known job is replaced in place and a new one
// goes last, which keeps the list in order of first saving.
core_wasm::Result<void> Journal::save(const fs::path& path, const Entry& entry) {
  std::lock_guard lock(journal_lock());
  auto entries = load_locked(path);
  auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.job_id == entry.job_id; });
  if (same != entries.end())
    *same = entry;
  else
    entries.push_back(entry);
  // Runs after the entry is in the list, so one that has just settled counts towards the limit
  // and, if it stands early enough, can itself be dropped.
  prune(entries);
  // "print-journal.tmp", flushed, renamed over the journal, and the folder flushed.
  return write_journal(path, journal_text(entries));
}

}  // namespace bx_player::print::journal
