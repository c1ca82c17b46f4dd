// The upkeep pass: plan, evict, and download what is due with two workers.
//
// Nothing blocks waiting for a worker: the pass starts its workers on the
// downloads pool and the last of its tasks to end carries the pass on (its
// report, another planning round when one was asked for, the refresh event).
// So a pool of any size runs a pass without deadlock.
//
// While the wall's leader is asked for copies, a worker hands each key the
// leader may have to a copy lane (tasks of their own, on the copies pool) and
// goes on with the next key; a copy that is not taken hands its key back to
// the workers, starting one when none is left. So a leader that sends slowly
// holds a copy lane for the copy's time at most, and never a worker.

#include <atomic>
#include <deque>
#include <random>
#include <set>

#include "bx_player/base/helpers.hpp"
#include "bx_player/content/cache/cache.hpp"
#include "bx_player/base/core.hpp"
#include "bx_player/base/log.hpp"

namespace bx_player::cache {

namespace {

double jitter_seed() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// The `key` texts of the members of a plan list that are objects with a text key.
std::vector<std::string> item_keys(const Json& plan, std::string_view member) {
  std::vector<std::string> out;
  auto it = plan.find(member);
  if (it == plan.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (!item.is_object()) continue;
    auto k = item.find("key");
    if (k != item.end() && k->is_string()) out.push_back(k->get<std::string>());
  }
  return out;
}

// The texts of a plan list.
std::vector<std::string> texts(const Json& plan, std::string_view member) {
  std::vector<std::string> out;
  auto it = plan.find(member);
  if (it == plan.end() || !it->is_array()) return out;
  for (const auto& item : *it)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

class Upkeep : public std::enable_shared_from_this<Upkeep> {
 public:
  Upkeep(CacheManager manager, SpawnFn downloads, std::function<void()> refresh, SpawnFn copies)
      : m_(std::move(manager)),
        downloads_(std::move(downloads)),
        copies_spawn_(copies ? std::move(copies) : downloads_),
        refresh_(std::move(refresh)) {}

  // One pass at a time; a request while one runs asks it for another round.
  void begin() {
    {
      std::lock_guard lock(m_.shared_->mutex);
      auto& st = m_.shared_->state;
      if (st.planning) {
        st.replan = true;
      } else {
        st.planning = true;
        begun_ = true;
      }
    }
    if (!begun_) return end_task();
    rounds();
  }

 private:
  CacheState& state() { return m_.shared_->state; }
  std::mutex& state_mutex() { return m_.shared_->mutex; }

  // Planning rounds until one starts workers (they carry on) or none is asked for.
  void rounds() {
    while (plan_round()) {
      if (!next_round()) return;
    }
  }

  // One round: plan, note what streams and what is missing, evict what no
  // manifest uses, report, and start the workers on the downloads due.
  // True when the round ended here (no worker started).
  bool plan_round() {
    {
      std::lock_guard lock(state_mutex());
      state().replan = false;
    }
    auto plan = m_.build_plan();
    if (!plan) {
      log::warn(log_target, "cache: plan: " + runtime::log_safe(plan.error()));
      m_.report(CacheReport{"cache_plan", plan.error()});
      return true;
    }
    needed_.clear();
    for (auto& n : m_.needed_assets()) needed_.emplace(n.asset.key, std::move(n.asset));

    const auto streamed = item_keys(*plan, "stream");
    const std::set<std::string, std::less<>> stream_keys(streamed.begin(), streamed.end());
    {
      std::lock_guard lock(state_mutex());
      auto& st = state();
      st.no_space = false;
      st.stream.insert(stream_keys.begin(), stream_keys.end());
      for (auto it = st.stream.begin(); it != st.stream.end();) {
        auto integrity = st.integrity_failures.find(*it);
        auto transfer = st.failure_counts.find(*it);
        bool failed_often = (integrity != st.integrity_failures.end() && integrity->second >= 3) ||
                            (transfer != st.failure_counts.end() && transfer->second >= 3);
        if (!stream_keys.contains(*it) && !failed_often) it = st.stream.erase(it);
        else ++it;
      }
      auto verdict = plan->find("verdict");
      st.verdict = verdict != plan->end() && verdict->is_string() ? verdict->get<std::string>() : "ok";
      auto missing = plan->find("missing_bytes");
      st.missing_bytes = 0;
      if (missing != plan->end() && missing->is_number_unsigned()) st.missing_bytes = missing->get<std::uint64_t>();
      else if (missing != plan->end() && missing->is_number_integer() && missing->get<std::int64_t>() >= 0)
        st.missing_bytes = static_cast<std::uint64_t>(missing->get<std::int64_t>());
    }

    m_.evict_not_in_use(texts(*plan, "evict"));
    m_.report(std::nullopt);

    const std::int64_t now = m_.store()->now_ms();
    std::deque<std::string> selected;
    {
      std::lock_guard lock(state_mutex());
      for (auto& key : item_keys(*plan, "downloads")) {
        if (m_.store()->contains(key)) continue;
        auto retry = state().retries.find(key);
        if (retry != state().retries.end() && retry->second.retry_at > now) continue;
        selected.push_back(std::move(key));
      }
    }
    if (selected.empty()) {
      m_.report(std::nullopt);  // nothing to download: the round's report now
      return true;
    }
    const std::size_t workers = std::max<std::size_t>(download_workers, 1);
    {
      std::lock_guard lock(queue_mutex_);
      queue_ = std::move(selected);
      copy_queue_.clear();
      offered_.clear();
      workers_ = workers;
      copiers_ = 0;
    }
    {
      std::lock_guard lock(evict_mutex_);
      evicted_once_ = false;
    }
    live_.store(workers);
    for (std::size_t i = 0; i < workers; ++i) start_worker();
    return false;
  }

  // A worker or a copy lane, counted in live_ (and in workers_ or copiers_)
  // before it is started.
  void start_worker() { start_task(downloads_, &Upkeep::work, "download worker", workers_); }
  void start_copier() { start_task(copies_spawn_, &Upkeep::copy_work, "copy lane", copiers_); }
  void start_task(const SpawnFn& spawn, void (Upkeep::*body)(), const char* name, std::size_t& count) {
    auto self = shared_from_this();
    spawn([self, body, name, &count] {
      try {
        ((*self).*body)();
      } catch (const std::exception& e) {
        log::error(log_target, std::string("cache: ") + name + " ended: " + runtime::log_safe(e.what()));
        self->leave(count);
      } catch (...) {
        log::error(log_target, std::string("cache: ") + name + " ended");
        self->leave(count);
      }
      self->task_ended();
    });
  }
  void leave(std::size_t& count) {
    std::lock_guard lock(queue_mutex_);
    if (count > 0) --count;
  }

  // After the last task of a round: the round's report, then the next round if one is due.
  void task_ended() {
    if (live_.fetch_sub(1) != 1) return;
    m_.report(std::nullopt);
    if (next_round()) rounds();
  }

  // True when another round is due; otherwise the pass ends.
  bool next_round() {
    {
      std::lock_guard lock(state_mutex());
      if (state().replan && !state().stopped) return true;
      state().planning = false;
    }
    end_task();
    return false;
  }

  void end_task() {
    if (refresh_) refresh_();
  }

  bool halted() {
    std::lock_guard lock(state_mutex());
    return state().stopped || state().no_space;
  }

  // A worker's next key; none ends the worker (counted out in the same step,
  // so a key handed back meanwhile starts another).
  std::optional<std::string> next_key() {
    const bool halt = halted();
    std::lock_guard lock(queue_mutex_);
    if (halt || queue_.empty()) {
      --workers_;
      return std::nullopt;
    }
    std::string key = std::move(queue_.front());
    queue_.pop_front();
    return key;
  }

  // A download worker.
  void work() {
    for (;;) {
      auto key = next_key();
      if (!key) return;
      auto needed = needed_.find(*key);
      if (needed == needed_.end()) continue;
      const AssetRecord& asset = needed->second;
      if (offer_copy(asset)) continue;
      DownloadJob job = m_.download_job(asset);
      {
        std::lock_guard lock(state_mutex());
        state().downloading = *key;
      }
      m_.report(std::nullopt);

      DownloadResult result = download_asset(*m_.store(), job);
      if (!result && result.error().code == "no_space" && take_evict_turn()) {
        make_room(job);
        result = download_asset(*m_.store(), job);
      }
      finish(asset, job, result);
    }
  }

  void finish(const AssetRecord& asset, const DownloadJob& job, const DownloadResult& result) {
    settle(asset.key, job, result);
    if (!result) {
      const std::string& name = asset.asset_id.empty() ? asset.key : asset.asset_id;
      m_.report(CacheReport{result.error().code, name + ": " + result.error().message});
    }
    m_.report(std::nullopt);
  }

  // A key the wall's leader may have goes to a copy lane first, once a round;
  // true when it went.
  bool offer_copy(const AssetRecord& asset) {
    if (!m_.wall_job(asset)) return false;
    bool lane = false;
    {
      std::lock_guard lock(queue_mutex_);
      if (!offered_.insert(asset.key).second) return false;
      copy_queue_.push_back(asset.key);
      lane = copiers_ < copy_lanes;
      if (lane) {
        ++copiers_;
        live_.fetch_add(1);
      }
    }
    if (lane) start_copier();  // outside the lock: a spawn may run the task at once
    return true;
  }

  std::optional<std::string> next_copy() {
    const bool halt = halted();
    std::lock_guard lock(queue_mutex_);
    if (halt || copy_queue_.empty()) {
      // Keys still waiting for a copy go to the workers.
      for (auto& k : copy_queue_) queue_.push_back(std::move(k));
      copy_queue_.clear();
      --copiers_;
      return std::nullopt;
    }
    std::string key = std::move(copy_queue_.front());
    copy_queue_.pop_front();
    return key;
  }

  // A copy lane: the wall leader's copies, each stored only when it has the
  // manifest's size and digest. A copy that is not taken (refused, too slow,
  // or abandoned because the leader is no longer the one to ask: the service
  // answers again) leaves no file and no mark on the key, whose download
  // from the service is then next.
  void copy_work() {
    for (;;) {
      auto key = next_copy();
      if (!key) return;
      const AssetRecord& asset = needed_.at(*key);
      auto wall = m_.wall_job(asset);
      if (!wall) {
        hand_back(*key);
        continue;
      }
      {
        std::lock_guard lock(state_mutex());
        state().downloading = *key;
      }
      m_.report(std::nullopt);
      DownloadResult result = download_asset(*m_.store(), *wall);
      if (result || result.error().code == "cancelled") {
        finish(asset, *wall, result);
        continue;
      }
      std::error_code ec;
      fs::remove(wall->copy->part, ec);
      {
        std::lock_guard lock(state_mutex());
        state().downloading.reset();
      }
      log::info(log_target, "cache: " + runtime::log_safe(asset.key) +
                                ": the wall leader's copy is not taken: " + runtime::log_safe(result.error().code) +
                                " (" + runtime::log_safe(result.error().message) + ")");
      hand_back(*key);
    }
  }

  // A key whose copy was not taken: the workers download it next, a worker
  // started for it when fewer than all of them run.
  void hand_back(const std::string& key) {
    bool worker = false;
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_front(key);
      worker = workers_ < std::max<std::size_t>(download_workers, 1);
      if (worker) {
        ++workers_;
        live_.fetch_add(1);
      }
    }
    if (worker) start_worker();
  }

  bool take_evict_turn() {
    std::lock_guard lock(evict_mutex_);
    if (evicted_once_) return false;
    evicted_once_ = true;
    return true;
  }

  // The first full disk of a pass: the plan's evictions, then the least
  // recently used entries that free the job's bytes.
  void make_room(const DownloadJob& job) {
    if (auto plan = m_.build_plan()) m_.evict_not_in_use(texts(*plan, "evict"));
    if (!job.bytes) return;
    auto usage = m_.store()->usage();
    std::uint64_t need = *job.bytes;
    if (usage.free_bytes) need = *job.bytes > *usage.free_bytes ? *job.bytes - *usage.free_bytes : 0;
    if (need > 0) {
      auto freed = m_.store()->evict_oldest(need, m_.keys_in_use());
      if (!freed.keys.empty())
        log::info(log_target, "cache: evicted " + std::to_string(freed.keys.size()) + " files (" +
                                  std::to_string(freed.bytes) + " bytes) for " + runtime::log_safe(job.key));
    }
  }

  // The bookkeeping of one download's end.
  void settle(const std::string& key, const DownloadJob& job, const DownloadResult& result) {
    std::optional<std::uint64_t> attempt;  // a transfer failure to schedule
    {
      std::lock_guard lock(state_mutex());
      auto& st = state();
      st.downloading.reset();
      if (result) {
        st.stream.erase(key);
        st.integrity_failures.erase(key);
        st.failure_counts.erase(key);
        st.retries.erase(key);
        if (st.last_error && (*st.last_error == "no_space" || st.retries.empty())) st.last_error.reset();
        return;
      }
      const std::string& code = result.error().code;
      st.last_error = code;
      if (code == "no_space") {
        st.no_space = true;
        st.verdict = "insufficient";
        st.stream.insert(key);
        {
          std::lock_guard queue_lock(queue_mutex_);
          for (auto& k : queue_) st.stream.insert(std::move(k));
          for (auto& k : copy_queue_) st.stream.insert(std::move(k));
          queue_.clear();
          copy_queue_.clear();
        }
        std::uint64_t missing = 0;
        for (const auto& [k, a] : needed_)
          if (st.stream.contains(k) && !m_.store()->contains(k)) missing += a.bytes.value_or(0);
        st.missing_bytes = missing;
        log::warn(log_target, "cache: disk full; " + std::to_string(missing) + " bytes play from the network");
      } else if (code == "cancelled") {
      } else if (code == "size_mismatch" || code == "sha256_mismatch") {
        if (++st.integrity_failures[key] >= 3) {
          st.stream.insert(key);
          if (st.verdict == "ok") st.verdict = "partial";
        } else {
          std::lock_guard queue_lock(queue_mutex_);
          queue_.push_back(key);
        }
      } else {
        auto r = st.retries.find(key);
        attempt = r == st.retries.end() ? 0 : r->second.attempt + 1;
        if (++st.failure_counts[key] >= 3) {
          st.stream.insert(key);
          if (st.verdict == "ok") st.verdict = "partial";
        }
      }
    }
    if (attempt) {
      // The core is asked outside the state lock.
      const std::int64_t delay = core::backoff_next(static_cast<std::int64_t>(*attempt), jitter_seed());
      const std::int64_t at = m_.store()->now_ms() + delay;
      std::lock_guard lock(state_mutex());
      state().retries[key] = RetryEntry{*attempt, at};
      log::info(log_target, "cache: " + runtime::log_safe(job.key) + ": retry " + std::to_string(*attempt) + " in " +
                                std::to_string(delay) + " ms");
    }
  }

  CacheManager m_;
  SpawnFn downloads_;
  SpawnFn copies_spawn_;
  std::function<void()> refresh_;
  bool begun_ = false;

  std::map<std::string, AssetRecord, std::less<>> needed_;
  // Behind the queue lock: the workers' queue, the copy lanes' queue, the
  // keys offered for a copy this round, and the workers and lanes running.
  std::mutex queue_mutex_;
  std::deque<std::string> queue_;
  std::deque<std::string> copy_queue_;
  std::set<std::string, std::less<>> offered_;
  std::size_t workers_ = 0;
  std::size_t copiers_ = 0;
  std::mutex evict_mutex_;
  bool evicted_once_ = false;
  std::atomic<std::size_t> live_{0};
};

void run_downloads(CacheManager manager, SpawnFn spawn, std::function<void()> refresh, SpawnFn copies) {
  auto pass = std::make_shared<Upkeep>(std::move(manager), spawn, std::move(refresh), std::move(copies));
  spawn([pass] { pass->begin(); });
}

}  // namespace bx_player::cache
