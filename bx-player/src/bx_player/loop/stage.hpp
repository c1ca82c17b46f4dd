#pragma once
// The stage's shared record in the runtime: the documents that playback holds
// (manifest and data) and what the show runner chose for the stage. Playback
// writes the documents and `playing`; the show runner writes the selection
// and the view; both run on the main loop only.
//
// The held manifest and data are replaced, never changed in place: a new
// document is a new pointer. The show runner keeps its read form of the
// manifest between ticks and reads it again only when the pointer changes.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_wasm/base/json.hpp"

// Records of the sensor parts that the stage record holds without the loop
// seeing their insides: the parts that use them include their headers.
namespace bx_player::local_sensors {
struct SourceTable;
}
namespace bx_player::runtime::sensor_mode {
struct HandPresence;
}

namespace bx_player::runtime {

using Json = core_wasm::Json;

// What the renderer page plays.
struct Playing {
  enum class Kind { programme, idle_card, blank };
  Kind kind = Kind::blank;
  // Programme only.
  std::optional<std::int64_t> epoch;  // service time the shots start at
  std::string key;
  std::optional<std::string> story_id;
  Json program;                 // the programme document
  std::optional<Json> session;  // its "session"."_id" names the session

  static Playing idle_card() { return Playing{Kind::idle_card, {}, {}, {}, {}, {}}; }
  static Playing blank() { return Playing{Kind::blank, {}, {}, {}, {}, {}}; }
  bool is_programme() const { return kind == Kind::programme; }
  friend bool operator==(const Playing&, const Playing&) = default;
};

// The asset URL map of the held pair: asset key and asset id to URL, and the
// cached keys in asset order joined by "\n".
struct AssetUrls {
  std::map<std::string, std::string, std::less<>> urls;
  std::string cached_keys;
};

struct StageRecord {
  // ---- held by playback
  std::shared_ptr<const Json> manifest;  // the held manifest (programme keys accepted); none: no manifest
  std::shared_ptr<const Json> data;      // the held data document; none: none held
  Playing playing;                       // starts blank: nothing loaded
  bool program_fetch_pending = false;    // a story or session programme fetch is under way
  std::optional<std::int64_t> changes_at;  // venue minute at which the fetched story goes stale
  std::string cached_asset_list;           // the cached keys of the last URL map applied
  // ---- documents of the stage's live state (variables, presence, facts); none when none is held
  std::optional<Json> vars;
  std::optional<Json> presence;
  std::optional<Json> facts;
  // The hand state of the space before the screen and its page variable
  // (sent with the variables as "hand" while set). Made with the runtime.
  std::unique_ptr<sensor_mode::HandPresence> hand_presence;
  // The live rows of the venue's sensors, merged into the selection's collections. Made with the runtime.
  std::unique_ptr<local_sensors::SourceTable> sources;

  // ---- chosen by the show runner
  Json selection;               // the last answer of "manifest.select"; null without a manifest
  std::string view_key;         // names what the stage shows; empty at start
  std::string view_versions;    // the manifest's version text when the view was last applied
  std::optional<std::int64_t> play_epoch;  // the epoch of the last "program" play seen
  std::string vars_text;                   // compact text of the last variables sent

  // ---- failed live media, from the renderer page and the zone views alike
  std::optional<std::int64_t> media_refetch_at;  // service ms of the last forced session-media fetch
};

// A forced session-media fetch after failed media goes out at most once in this
// gap, whichever view reported the failure.
inline constexpr std::int64_t media_refetch_gap_ms = 15000;
// True when a forced fetch may go out at `now` (service ms), which then counts
// as the last one.
bool take_media_refetch(StageRecord& stage, std::int64_t now);

// The manifest's version text: its "manifest_version", then "+" and the data
// document's "data_version" when that is a non-empty text.
std::string read_versions(const Json& manifest, const Json* data);

// The source addresses the service lists for the stage, whose venue-network
// addresses the pages' fetches and the sounds may reach: the texts of the held
// manifest's "stage"."sources" list, in order; empty without a manifest or list.
std::vector<std::string> listed_sources(const StageRecord& stage);
// The same of any manifest (a staged one, say).
std::vector<std::string> listed_sources(const Json& manifest);

}  // namespace bx_player::runtime

// The page extensions the stage's pages may mount, held in the runtime record
// for the renderer page, the zone views and the camera's claims.
namespace bx_player::runtime::zone_deck {

// A page extension mounted by the renderer page or a zone view, with the
// capabilities granted (ascending, each once).
struct MountedExtension {
  std::string id;
  std::string sha256;
  std::vector<std::string> caps;
  bool operator==(const MountedExtension&) const = default;
};
// The extensions the runtime offers its pages and those mounted. The camera
// goes to an extension only through this list.
struct MountedExtensions {
  // Mounted entries are at most this many: a page cannot grow the list.
  static constexpr std::size_t most = 64;
  struct Offered {
    std::string id;
    std::string sha256;
    std::vector<std::string> caps;
  };
  std::vector<Offered> offered;
  std::vector<MountedExtension> mounted;
  // Whether the extension is offered with that digest.
  bool offers(const std::string& id, const std::string& sha256) const;
  // Adds an entry when the extension is offered with that digest; grants the
  // requested capabilities it declares. True when an entry was added.
  bool mount(const std::string& id, const std::string& sha256, const std::vector<std::string>& caps);
  // Removes the first entry of that id and digest; true when one was removed.
  bool unmount(const std::string& id, const std::string& sha256);
  // Removes every entry; true when there was one.
  bool clear();
  // Replaces the offered list and drops entries no longer offered; true when one was dropped.
  bool retain(std::vector<Offered> now_offered);
};
}  // namespace bx_player::runtime::zone_deck
