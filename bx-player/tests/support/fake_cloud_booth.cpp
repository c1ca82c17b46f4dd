#include "support/fake_cloud_booth.hpp"

#include "core_wasm/base/lookup.hpp"

namespace bx_player::testing {

namespace {

constexpr std::string_view booth_engage_prefix = "/api/player/engage/";

// The engagement id (still percent-encoded) and what follows "/booth" in a booth path.
bool split_booth_path_fb(const std::string& path, std::string& engagement, std::string& rest) {
  if (path.rfind(booth_engage_prefix, 0) != 0) return false;
  const std::string tail = path.substr(booth_engage_prefix.size());
  const auto slash = tail.find('/');
  if (slash == std::string::npos) return false;
  engagement = tail.substr(0, slash);
  const std::string after = tail.substr(slash);
  if (after.rfind("/booth", 0) != 0) return false;
  rest = after.substr(6);
  return rest.empty() || rest.front() == '/';
}

}  // namespace

struct BoothService::State {
  std::mutex mutex;
  std::map<std::string, Json> engagements;
  std::optional<std::string> upload_base;
  std::optional<std::string> method = std::string("PUT");
  Json headers = Json::object();
  std::string post_status = "ready";
  Json remote_status = Json{{"status", "pending"}};
};

BoothService::BoothService(FakeCloud& cloud) : state_(std::make_shared<State>()), cloud_(cloud) {
  auto state = state_;
  const auto handle = [state, &cloud](const Recorded& req) -> Reply {
    std::string engagement, rest;
    if (!split_booth_path_fb(req.path, engagement, rest)) return cloud.default_reply(req);
    std::lock_guard lock(state->mutex);
    if (req.method == "GET" && rest.empty()) {
      auto it = state->engagements.find(engagement);
      return Reply::json(it != state->engagements.end() ? it->second : Json{{"open", true}});
    }
    const Json body = req.json();
    const std::string shot = body.is_object() ? core_wasm::text_or_empty(body, "shot") : "";
    if (req.method == "POST" && rest == "/upload") {
      Json answer{{"upload_url", state->upload_base.value_or("") + "/upload/" + shot},
                  {"upload_id", "u-" + shot},
                  {"headers", state->headers}};
      if (state->method) answer["method"] = *state->method;
      return Reply::json(answer);
    }
    if (req.method == "POST" && rest == "/post")
      return Reply::json({{"post_id", "p-" + shot},
                          {"status", state->post_status},
                          {"take_home_url", "https://take.home/" + shot}});
    if (req.method == "POST" && rest == "/remote") return Reply::json({{"ok", true}, {"shot", shot}});
    if (rest.rfind("/remote/", 0) == 0) {
      const std::string tail = rest.substr(8);
      if (req.method == "POST" && tail.size() > 8 && tail.ends_with("/discard")) return Reply::json({{"ok", true}});
      if (req.method == "GET" && tail.find('/') == std::string::npos) return Reply::json(state->remote_status);
    }
    return Reply::error(404, "not_found", "No such booth route.");
  };
  cloud.route("GET", std::string(booth_engage_prefix) + "*", handle);
  cloud.route("POST", std::string(booth_engage_prefix) + "*", handle);
}

void BoothService::set_engagement(const std::string& engagement_id, Json record) {
  std::lock_guard lock(state_->mutex);
  state_->engagements[engagement_id] = std::move(record);
}
void BoothService::set_upload_base(std::string base) {
  std::lock_guard lock(state_->mutex);
  state_->upload_base = std::move(base);
}
void BoothService::set_upload_method(std::optional<std::string> method) {
  std::lock_guard lock(state_->mutex);
  state_->method = std::move(method);
}
void BoothService::set_upload_headers(Json headers) {
  std::lock_guard lock(state_->mutex);
  state_->headers = std::move(headers);
}
void BoothService::set_post_status(std::string status) {
  std::lock_guard lock(state_->mutex);
  state_->post_status = std::move(status);
}
void BoothService::set_remote_status(Json answer) {
  std::lock_guard lock(state_->mutex);
  state_->remote_status = std::move(answer);
}

std::vector<Recorded> BoothService::requests() const {
  std::vector<Recorded> out;
  for (auto& r : cloud_.requests())
    if (r.path.rfind(booth_engage_prefix, 0) == 0) out.push_back(std::move(r));
  return out;
}

struct BoothHosts::State {
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, bool>> pictures;
};

BoothHosts::BoothHosts(FakeCloud& host) : state_(std::make_shared<State>()), host_(host) {
  const auto upload = [](const Recorded&) { return Reply::text(204, ""); };
  host.route("PUT", "/upload/*", upload);
  host.route("PATCH", "/upload/*", upload);
  auto state = state_;
  host.route("GET", "/pictures/*", [state](const Recorded& req) {
    std::lock_guard lock(state->mutex);
    auto it = state->pictures.find(req.path.substr(10));
    if (it == state->pictures.end()) return Reply::error(404, "not_found", "No such picture.");
    Reply r = Reply::text(200, it->second.first, "image/jpeg");
    r.announce_length = !it->second.second;
    return r;
  });
}

void BoothHosts::put_picture(const std::string& name, std::string bytes, bool chunked) {
  std::lock_guard lock(state_->mutex);
  state_->pictures[name] = {std::move(bytes), chunked};
}

std::string BoothHosts::picture_url(const std::string& name) const { return host_.base_url() + "/pictures/" + name; }

std::vector<Recorded> BoothHosts::uploads() const {
  std::vector<Recorded> out;
  for (auto& r : host_.requests())
    if (r.path.rfind("/upload/", 0) == 0) out.push_back(std::move(r));
  return out;
}

}  // namespace bx_player::testing
