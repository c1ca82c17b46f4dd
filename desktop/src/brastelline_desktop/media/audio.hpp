#pragma once
// The shell's own sound: one thread, "bx-audio", owns the output and every
// playing sound; the runtime's sound requests reach it over one channel, in
// order. Sounds given only by address are downloaded whole first.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "brastelline_desktop/media/audio_decode.hpp"
#include "brastelline_desktop/media/audio_output.hpp"
#include "bx_player/api/http.hpp"
#include "bx_player/loop/sound.hpp"
#include "core_wasm/base/result.hpp"

namespace brastelline_desktop::audio {

inline constexpr std::string_view audio_log_target = "brastelline_desktop::audio";
// Downloaded sounds are held in memory whole: 64 MiB at most.
inline constexpr std::uint64_t max_sound_bytes = 67'108'864;

// ---- what the audio thread handles

// Called once when a played sound stops sounding by itself: it played to its
// end, or it could not be played at all (on "bx-audio", or on the task of a
// download that failed). Never after a stop.
using SoundEndedHook = std::function<void()>;

struct PlayRequest {
  std::optional<LoopSection> section;
  std::string id;
  SoundSource source;
  std::int64_t start_ms = 0;
  float volume = 1.0f;
  bool looping = false;
  SoundEndedHook ended;
};
struct VolumeRequest {
  std::string id;
  float volume = 1.0f;
};
struct StopRequest {
  std::string id;
};
struct StopAllRequest {};
// Not a request: the output's word that the `number`th sound the thread played
// has played to its end.
struct PlayedOut {
  std::string id;
  std::uint64_t number = 0;
};
using AudioRequest = std::variant<PlayRequest, VolumeRequest, StopRequest, StopAllRequest, PlayedOut>;

// A play request as the runtime gives it.
struct SoundPlay {
  std::optional<LoopSection> section;
  std::string id;
  std::optional<std::string> path;
  std::optional<std::string> url;
  std::int64_t start_ms = 0;
  float volume = 1.0f;
  bool looping = false;
  SoundEndedHook ended;
};
// The runtime's request read as what it asks: play, volume, stop or stop all;
// none when it reads as none of them.
using SoundAsk = std::variant<SoundPlay, VolumeRequest, StopRequest, StopAllRequest>;
std::optional<SoundAsk> read_sound_request(const bx_player::runtime::SoundRequest& request);

// The request channel: unbounded, many senders, one receiver. It closes when
// the last sender goes.
struct RequestChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<AudioRequest> queue;
  bool closed = false;  // every sender has gone
  bool receiver_gone = false;
  // Per sound id, the number of the latest play sent for it (see RequestSender).
  std::map<std::string, std::uint64_t, std::less<>> play_numbers;
  std::uint64_t next_play_number = 0;
};

class RequestSender {
 public:
  RequestSender();
  // False when the audio thread has ended.
  bool send(AudioRequest request) const;
  // Counts a play of that id and answers its number. A download keeps the
  // number of its play and hands its sound over only while no later play of
  // the id was counted, so an earlier play that finishes last cannot override
  // a later one.
  std::uint64_t count_play(const std::string& id) const;
  // Sends the play of a download unless a later play of its id was counted;
  // false when it was dropped (or the thread has ended).
  bool send_play_if_latest(PlayRequest request, std::uint64_t number) const;
  // Counts the play and sends it, as one step.
  bool send_play(PlayRequest request) const;
  const std::shared_ptr<RequestChannel>& channel() const { return channel_; }

 private:
  struct Life;
  std::shared_ptr<RequestChannel> channel_;
  std::shared_ptr<Life> life_;
};

// The next request; none once every sender has gone and the queue is empty.
std::optional<AudioRequest> receive_request(RequestChannel& channel);

struct AudioHandle {
  RequestSender sender;
  bx_player::api::HttpClient media_client;
  // Set by the thread once the output is open; never cleared.
  std::shared_ptr<std::atomic<bool>> output_open;
  // Runs a download task (the shell's task runtime); none: a thread of its own.
  std::function<void(std::function<void()>)> spawn;
  // Ready once "bx-audio" has ended and its output is closed (its writer
  // stopped and joined): after every sender has gone, also those that
  // downloads hold. Invalid for a handle that no thread serves.
  std::shared_future<void> ended;
  // Ready once the thread has tried to open the output (true: it is open).
  // Invalid for a handle that no thread serves.
  std::shared_future<bool> opened;
};

// Starts "bx-audio" with the output `open` gives and waits at most 5 s for
// it to open the output.
AudioHandle spawn_output_thread(OutputOpener open, bx_player::api::HttpClient media_client);
// The same without the wait, with the default ALSA output (or the output
// `open` gives): `opened` tells when the output was tried, so that the start
// goes on meanwhile and waits only where the flag is read.
AudioHandle start_output_thread();
AudioHandle start_output_thread(OutputOpener open, bx_player::api::HttpClient media_client);

// Hands a request of the runtime to the audio thread; never blocks. `ended`
// goes with a play (see SoundEndedHook).
void send_request(const AudioHandle& handle, const bx_player::runtime::SoundRequest& request,
                  SoundEndedHook ended = {});
void send_request(const AudioHandle& handle, const SoundAsk& request);

// The body of "bx-audio".
void output_thread(std::promise<bool> ready, std::shared_ptr<RequestChannel> requests,
                   std::shared_ptr<std::atomic<bool>> output_open, OutputOpener open);

// Opens a decoder over a stream (codecs::open_decoder, or a stand-in in tests).
using DecoderOpener = std::function<core_wasm::Result<SourcePtr>(StreamPtr stream, bool looping)>;

// One sound made ready to play on a new player of the output: whole, or its
// section from the phase that `start_ms` gives and then repeated.
core_wasm::Result<std::shared_ptr<Player>> decode_sound(Output& output, SoundSource source, bool looping,
                                                        const std::optional<LoopSection>& section,
                                                        std::int64_t start_ms, const DecoderOpener& opener = {});

// Where in a section of `len` ms a sound starts: (start − from) mod len, never negative.
std::int64_t section_phase(std::int64_t start_ms, std::int64_t from_ms, std::int64_t len);

// "audio {id}: playing (from {start_ms} ms, volume {volume}, section {section})".
std::string playing_line(const std::string& id, std::int64_t start_ms, float volume,
                         const std::optional<LoopSection>& section);

// ---- downloads

// Why a download failed: a code and a message ("too_large" has no message).
struct FetchFailure {
  std::string code;
  std::string message;
  // "{code}: {message}", or the sentence of a sound that is too large.
  std::string text() const;
};

// Downloads a sound by address: the URL policy on every hop, redirects
// followed here (five at most), 64 MiB at most. The bytes, or why not.
core_wasm::Result<std::vector<std::uint8_t>, FetchFailure> download_sound(const std::string& url,
                                                                           const bx_player::api::HttpClient& client);

// The download task of a play by address: the play goes to the audio thread
// with the bytes (unless a later play of its id was sent meanwhile), or one
// warn line says why not.
void fetch_sound(SoundPlay play, std::uint64_t play_number, RequestSender sender,
                 bx_player::api::HttpClient client);

}  // namespace brastelline_desktop::audio
