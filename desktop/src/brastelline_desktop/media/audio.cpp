#include "brastelline_desktop/media/audio.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>
#include <unordered_map>

#include "brastelline_desktop/media/codecs.hpp"
#include "bx_player/api/web_url.hpp"
#include "bx_player/base/helpers.hpp"
#include "bx_player/base/log.hpp"
#include "bx_player/content/render/fetch.hpp"
#include "bx_player/content/render/url_policy.hpp"
#include "core_wasm/base/json.hpp"

namespace brastelline_desktop::audio {

namespace rt = bx_player::runtime;
using core_wasm::Json;

// ---------------------------------------------------------------- the channel

struct RequestSender::Life {
  std::shared_ptr<RequestChannel> channel;
  ~Life() {
    {
      std::lock_guard lock(channel->mutex);
      channel->closed = true;
    }
    channel->ready.notify_all();
  }
};

RequestSender::RequestSender() : channel_(std::make_shared<RequestChannel>()), life_(std::make_shared<Life>()) {
  life_->channel = channel_;
}

bool RequestSender::send(AudioRequest request) const {
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_gone) return false;
    channel_->queue.push_back(std::move(request));
  }
  channel_->ready.notify_one();
  return true;
}

std::uint64_t RequestSender::count_play(const std::string& id) const {
  std::lock_guard lock(channel_->mutex);
  const std::uint64_t number = ++channel_->next_play_number;
  channel_->play_numbers[id] = number;
  return number;
}

bool RequestSender::send_play_if_latest(PlayRequest request, std::uint64_t number) const {
  {
    std::lock_guard lock(channel_->mutex);
    auto latest = channel_->play_numbers.find(request.id);
    if (latest != channel_->play_numbers.end() && latest->second != number) return false;
    if (channel_->receiver_gone) return false;
    channel_->queue.push_back(std::move(request));
  }
  channel_->ready.notify_one();
  return true;
}

bool RequestSender::send_play(PlayRequest request) const {
  {
    std::lock_guard lock(channel_->mutex);
    // A play sent now is the latest of its id: a download still running for it is dropped when it ends.
    channel_->play_numbers[request.id] = ++channel_->next_play_number;
    if (channel_->receiver_gone) return false;
    channel_->queue.push_back(std::move(request));
  }
  channel_->ready.notify_one();
  return true;
}

std::optional<AudioRequest> receive_request(RequestChannel& channel) {
  std::unique_lock lock(channel.mutex);
  channel.ready.wait(lock, [&] { return !channel.queue.empty() || channel.closed; });
  if (channel.queue.empty()) return std::nullopt;
  AudioRequest request = std::move(channel.queue.front());
  channel.queue.pop_front();
  return request;
}

// ---------------------------------------------------------------- the runtime's requests

namespace {

std::optional<std::int64_t> sound_ms_member(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return std::nullopt;
  return static_cast<std::int64_t>(std::clamp(v, -9.0e18, 9.0e18));
}

float sound_volume_member(const Json& args) {
  if (!args.is_object()) return 1.0f;
  auto it = args.find("volume");
  if (it == args.end() || !it->is_number()) return 1.0f;
  const double v = it->get<double>();
  return std::isfinite(v) ? static_cast<float>(v) : 1.0f;
}

}  // namespace

std::optional<SoundAsk> read_sound_request(const rt::SoundRequest& request) {
  const Json& args = request.args;
  if (request.action == "stop_all") return SoundAsk{StopAllRequest{}};
  if (request.action == "stop") return SoundAsk{StopRequest{request.id}};
  if (request.action == "volume") return SoundAsk{VolumeRequest{request.id, sound_volume_member(args)}};
  if (request.action != "play") return std::nullopt;
  SoundPlay play;
  play.id = request.id;
  // The runtime names the source by a text: an absolute file path (a cached
  // asset) or an address.
  if (args.is_object())
    if (auto it = args.find("source"); it != args.end() && it->is_string()) {
      const std::string source = it->get<std::string>();
      if (!source.empty() && source.front() == '/') play.path = source;
      else if (!source.empty()) play.url = source;
    }
  play.start_ms = sound_ms_member(args, "position").value_or(0);
  play.volume = sound_volume_member(args);
  if (args.is_object())
    if (auto loop = args.find("loop"); loop != args.end() && loop->is_object()) {
      LoopSection section;
      section.from_ms = sound_ms_member(*loop, "from").value_or(0);
      section.len_ms = sound_ms_member(*loop, "length").value_or(0);
      play.section = section;
    }
  if (args.is_object())
    if (auto it = args.find("looping"); it != args.end() && it->is_boolean()) play.looping = it->get<bool>();
  return SoundAsk{std::move(play)};
}

// ---------------------------------------------------------------- handle and requests

AudioHandle start_output_thread() {
  return start_output_thread([] { return open_alsa_output("default"); }, bx_player::render::media_client());
}

AudioHandle spawn_output_thread(OutputOpener open, bx_player::api::HttpClient media_client) {
  AudioHandle handle = start_output_thread(std::move(open), std::move(media_client));
  // The thread gets the chance to open the output before the player starts
  // (which reads the flag once); its answer and a time-out are both ignored.
  handle.opened.wait_for(std::chrono::seconds(5));
  return handle;
}

AudioHandle start_output_thread(OutputOpener open, bx_player::api::HttpClient media_client) {
  AudioHandle handle{RequestSender(), std::move(media_client), std::make_shared<std::atomic<bool>>(false), {}, {}};
  std::promise<bool> ready;
  handle.opened = ready.get_future().share();
  std::promise<void> ended;
  handle.ended = ended.get_future().share();
  std::thread(
      [ended = std::move(ended)](std::promise<bool> ready, std::shared_ptr<RequestChannel> requests,
                                 std::shared_ptr<std::atomic<bool>> output_open, OutputOpener open) mutable {
        // The output (and the opener with what it holds) goes with the body.
        output_thread(std::move(ready), std::move(requests), std::move(output_open), std::move(open));
        ended.set_value();
      },
      std::move(ready), handle.sender.channel(), handle.output_open, std::move(open))
      .detach();
  return handle;
}

void send_request(const AudioHandle& handle, const rt::SoundRequest& request, SoundEndedHook ended) {
  auto ask = read_sound_request(request);
  if (!ask) return;
  if (auto* play = std::get_if<SoundPlay>(&*ask)) play->ended = std::move(ended);
  send_request(handle, *ask);
}

void send_request(const AudioHandle& handle, const SoundAsk& request) {
  if (auto* volume = std::get_if<VolumeRequest>(&request)) {
    handle.sender.send(*volume);
  } else if (auto* stop = std::get_if<StopRequest>(&request)) {
    handle.sender.send(*stop);
  } else if (std::holds_alternative<StopAllRequest>(request)) {
    handle.sender.send(StopAllRequest{});
  } else {
    const auto& play = std::get<SoundPlay>(request);
    if (play.path) {
      handle.sender.send_play(PlayRequest{play.section, play.id, SoundFile{*play.path}, play.start_ms, play.volume,
                                          play.looping, play.ended});
    } else if (play.url) {
      const std::uint64_t number = handle.sender.count_play(play.id);
      auto task = [play, number, sender = handle.sender, client = handle.media_client] {
        fetch_sound(play, number, sender, client);
      };
      if (handle.spawn) handle.spawn(std::move(task));
      else std::thread(std::move(task)).detach();
    }
    // Neither a file nor an address: nothing to play.
  }
}

// ---------------------------------------------------------------- decoding

std::int64_t section_phase(std::int64_t start_ms, std::int64_t from_ms, std::int64_t len) {
  if (len < 1) len = 1;
  // Wide enough for any two 64-bit times.
  const __int128 diff = static_cast<__int128>(start_ms) - from_ms;
  __int128 r = diff % len;
  if (r < 0) r += len;
  return static_cast<std::int64_t>(r);
}

core_wasm::Result<std::shared_ptr<Player>> decode_sound(Output& output, SoundSource source, bool looping,
                                                        const std::optional<LoopSection>& section,
                                                        std::int64_t start_ms, const DecoderOpener& opener) {
  // 1. The player (outside the guard).
  auto made = output.make_player();
  if (!made) return core_wasm::Error{made.error()};
  std::shared_ptr<Player> player = std::move(*made);
  try {
    // 2. The bytes.
    auto stream = open_source(std::move(source));
    if (!stream) return core_wasm::Error{stream.error()};
    // 3. The decoder; a section loops by its own means.
    const bool decoder_loops = section ? false : looping;
    SourcePtr decoder;
    if (opener) {
      auto opened = opener(std::move(*stream), decoder_loops);
      if (!opened) return core_wasm::Error{opened.error()};
      decoder = std::move(*opened);
    } else {
      auto opened = codecs::open_decoder(std::move(*stream), decoder_loops);
      if (!opened) return core_wasm::Error{opened.error()};
      decoder = std::move(*opened);
    }
    // 4. The whole sound.
    if (!section) {
      player->append(std::move(decoder));
      return player;
    }
    // 5. The section: skipped to, cut hard, kept as decoded, then from the phase and repeated.
    const std::int64_t from = std::max<std::int64_t>(section->from_ms, 0);
    const std::int64_t len = section->len_ms < 1 ? 1 : section->len_ms;
    auto kept = KeptSamples::keep(take_source(skip_source(std::move(decoder), from), len));
    const std::int64_t phase = section_phase(start_ms, section->from_ms, len);
    player->append(skip_source(kept->copy(), phase));
    player->append(repeat_source([kept] { return kept->copy(); }));
    return player;
  } catch (const std::exception&) {
    player->stop();
    return core_wasm::Error{"the decoder crashed on this file"};
  } catch (...) {
    player->stop();
    return core_wasm::Error{"the decoder crashed on this file"};
  }
}

std::string playing_line(const std::string& id, std::int64_t start_ms, float volume,
                         const std::optional<LoopSection>& section) {
  char level[32];
  std::snprintf(level, sizeof level, "%.2f", static_cast<double>(volume));
  return "audio " + bx_player::runtime::log_safe(id) + ": playing (from " + std::to_string(start_ms) + " ms, volume " +
         level + ", section " + debug_text(section) + ")";
}

// ---------------------------------------------------------------- the thread

namespace {

// A sound in the thread's table: its player, its number among the thread's
// plays, and whom to tell when it stops sounding by itself.
struct Playing {
  std::shared_ptr<Player> player;
  std::uint64_t number = 0;
  SoundEndedHook ended;
  void tell_ended() {
    if (!ended) return;
    SoundEndedHook hook = std::move(ended);
    ended = nullptr;
    hook();
  }
};

// The output's word that a sound played out, queued for "bx-audio" as it comes
// (from the output's thread). The channel is held weakly: a player keeps no
// sender alive, so the thread still ends when the last sender goes.
void post_played_out(const std::weak_ptr<RequestChannel>& weak, PlayedOut word) {
  auto channel = weak.lock();
  if (!channel) return;
  {
    std::lock_guard lock(channel->mutex);
    if (channel->receiver_gone) return;
    channel->queue.push_back(std::move(word));
  }
  channel->ready.notify_one();
}

}  // namespace

void output_thread(std::promise<bool> ready, std::shared_ptr<RequestChannel> requests,
                   std::shared_ptr<std::atomic<bool>> output_open, OutputOpener open) {
  ::pthread_setname_np(::pthread_self(), "bx-audio");
  auto end_receiving = [&] {
    std::lock_guard lock(requests->mutex);
    requests->receiver_gone = true;
    requests->queue.clear();
  };
  // The output; without one the thread only drains the requests.
  core_wasm::Result<OutputPtr> opened = core_wasm::Error{"no output"};
  try {
    opened = open();
  } catch (const std::exception& e) {
    opened = core_wasm::Error{e.what()};
  }
  if (!opened) {
    bx_player::log::warn(audio_log_target,
                         "audio: no output device (" + opened.error() + "); the renderer keeps its own sound");
    ready.set_value(false);
    // Drain: every request is dropped without a word until the senders go.
    while (receive_request(*requests)) {
    }
    end_receiving();
    return;
  }
  OutputPtr output = std::move(*opened);
  output_open->store(true);
  // The line before the word, as when there is no output: whoever waits for
  // the try finds it written (a test's log recorder, the start's own lines).
  bx_player::log::info(audio_log_target, "audio: output open");
  ready.set_value(true);

  std::unordered_map<std::string, Playing> sounds;
  std::uint64_t plays = 0;
  const std::weak_ptr<RequestChannel> channel = requests;
  // One request at a time, until every sender has gone.
  while (auto request = receive_request(*requests)) {
    // A sound played out: whoever asked for it hears so at once; the sound
    // itself goes with the next request's sweep.
    if (auto* out = std::get_if<PlayedOut>(&*request)) {
      auto it = sounds.find(out->id);
      if (it != sounds.end() && it->second.number == out->number && it->second.player->empty()) it->second.tell_ended();
      continue;
    }
    // Sounds that have played to their end go.
    for (auto it = sounds.begin(); it != sounds.end();) {
      if (!it->second.player->empty()) {
        ++it;
        continue;
      }
      it->second.tell_ended();
      it = sounds.erase(it);
    }
    if (auto* play = std::get_if<PlayRequest>(&*request)) {
      // The sound playing under this id falls silent before the new one is decoded.
      if (auto it = sounds.find(play->id); it != sounds.end()) {
        it->second.player->stop();
        sounds.erase(it);
      }
      auto made = decode_sound(*output, std::move(play->source), play->looping, play->section, play->start_ms);
      if (!made) {
        bx_player::log::warn(audio_log_target, "audio " + bx_player::runtime::log_safe(play->id) + ": " +
                                                   bx_player::runtime::log_safe(made.error()));
        // A sound that cannot be played holds no place.
        if (play->ended) play->ended();
        continue;
      }
      std::shared_ptr<Player> player = std::move(*made);
      // The volume, and the start position where the sound has no section.
      player->set_volume(play->volume);
      if (!play->section && play->start_ms > 0) {
        if (auto error = player->seek(std::chrono::milliseconds(play->start_ms)))
          bx_player::log::debug(audio_log_target, "audio " + bx_player::runtime::log_safe(play->id) +
                                                      ": cannot seek (" + bx_player::runtime::log_safe(*error) +
                                                      "); playing from the start");
      }
      const std::uint64_t number = ++plays;
      player->on_end([channel, id = play->id, number] { post_played_out(channel, PlayedOut{id, number}); });
      player->play();
      bx_player::log::info(audio_log_target, playing_line(play->id, play->start_ms, play->volume, play->section));
      // A sound that took the id meanwhile stops; the new one holds it.
      auto& slot = sounds[play->id];
      if (slot.player) slot.player->stop();
      slot = Playing{std::move(player), number, std::move(play->ended)};
    } else if (auto* volume = std::get_if<VolumeRequest>(&*request)) {
      if (auto it = sounds.find(volume->id); it != sounds.end()) it->second.player->set_volume(volume->volume);
    } else if (auto* stop = std::get_if<StopRequest>(&*request)) {
      if (auto it = sounds.find(stop->id); it != sounds.end()) {
        it->second.player->stop();
        sounds.erase(it);
      }
    } else {
      // Stop all.
      for (auto& entry : sounds) entry.second.player->stop();
      sounds.clear();
    }
  }
  // Every sound stops, the output closes.
  for (auto& entry : sounds) entry.second.player->stop();
  sounds.clear();
  end_receiving();
}

// ---------------------------------------------------------------- downloads

std::string FetchFailure::text() const {
  if (code == "too_large") return "sound over 64 MB; cache it as an asset";
  return code + ": " + message;
}

namespace {

// A location header that may be followed: visible ASCII or tabs only.
bool sound_location_usable(const std::string& value) {
  if (value.empty()) return false;
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

}  // namespace

core_wasm::Result<std::vector<std::uint8_t>, FetchFailure> download_sound(const std::string& url,
                                                                           const bx_player::api::HttpClient& client) {
  using Failure = FetchFailure;
  auto first = bx_player::api::parse_web_url(url);
  if (!first) return Failure{"bad_url", "Not a URL."};
  // The first URL's origin is the server for every hop.
  const std::string origin = first->origin().value_or("null");
  bx_player::api::WebUrl current = *first;
  int hops = 0;
  for (;;) {
    // At most five redirects.
    if (hops > bx_player::render::max_redirects) return Failure{"too_many_redirects", "More than 5 redirects."};
    hops += 1;
    // Every hop passes the address checks, against the first URL's origin.
    auto checked = bx_player::render::check_url(current.href(), origin, {});
    if (auto* refused = std::get_if<bx_player::render::UrlVerdict>(&checked))
      return Failure{refused->code, refused->message};
    current = std::get<bx_player::api::WebUrl>(checked);
    // The body, kept only for a 2xx answer and only up to the sound size limit.
    std::vector<std::uint8_t> body;
    std::optional<Failure> stopped_for;
    std::uint16_t status = 0;
    bx_player::api::StreamHandler handler;
    handler.on_head = [&](const bx_player::api::HttpResponse& head, std::optional<std::uint64_t> length) {
      status = head.status;
      if (status < 200 || status > 299) return false;  // nothing of the body is needed
      if (length && *length > max_sound_bytes) {
        stopped_for = Failure{"too_large", ""};
        return false;
      }
      if (length) body.reserve(static_cast<std::size_t>(*length));
      return true;
    };
    handler.on_chunk = [&](std::string_view chunk) {
      if (body.size() + chunk.size() > max_sound_bytes) {
        stopped_for = Failure{"too_large", ""};
        return false;
      }
      body.insert(body.end(), chunk.begin(), chunk.end());
      return true;
    };
    bx_player::api::HttpRequest request;
    request.url = current.href();
    auto outcome = client.exchange(request, handler);
    if (stopped_for) return *stopped_for;
    // A failed exchange: the body broke off, the address was refused, or the network failed.
    if (!outcome) {
      const auto& failure = outcome.error_record();
      if (status >= 200 && status <= 299) return Failure{"network", failure.text};  // the body broke off
      if (failure.refused) return Failure{*failure.refused, failure.text};
      return Failure{failure.timeout ? "timeout" : "network", failure.text};
    }
    status = outcome->head.status;
    // A redirect goes on to its location.
    if (status >= 300 && status <= 399) {
      auto location = outcome->head.header("location");
      std::optional<bx_player::api::WebUrl> next;
      if (location && sound_location_usable(*location)) next = bx_player::api::resolve_web_url(current, *location);
      if (!next) return Failure{"network", "http_" + std::to_string(status) + " without a location"};
      current = *next;
      continue;
    }
    if (status < 200 || status > 299) return Failure{"network", "http_" + std::to_string(status)};
    return body;
  }
}

void fetch_sound(SoundPlay play, std::uint64_t play_number, RequestSender sender, bx_player::api::HttpClient client) {
  auto bytes = download_sound(play.url.value_or(""), client);
  if (!bytes) {
    bx_player::log::warn(audio_log_target, "audio " + bx_player::runtime::log_safe(play.id) + ": " +
                                               bx_player::runtime::log_safe(bytes.error_record().text()));
    // A sound that cannot be had holds no place.
    if (play.ended) play.ended();
    return;
  }
  PlayRequest request{play.section, play.id,      SoundData{std::move(*bytes)}, play.start_ms,
                      play.volume,  play.looping, std::move(play.ended)};
  const std::string id = play.id;
  if (!sender.send_play_if_latest(std::move(request), play_number))
    bx_player::log::debug(audio_log_target, "audio " + bx_player::runtime::log_safe(id) +
                                                ": a later play of this sound replaced the download");
}

}  // namespace brastelline_desktop::audio
