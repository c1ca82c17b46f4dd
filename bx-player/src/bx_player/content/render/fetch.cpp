/*
 * Fetches a URL on behalf of a page and returns the answer, or the reason there is none, as a
 * "fetch_result" message. The request is cut down to a few methods and headers, then sent hop by
 * hop: each redirect target passes the URL policy again and has the device token decided afresh.
 * The client's resolver checks the addresses behind each host as well. Bodies are collected under
 * a size limit and returned as text or base64.
 */
#include "bx_player/content/render/fetch.hpp"

#include <array>
#include <chrono>

#include "bx_player/api/urls.hpp"
#include "bx_player/base/encoding.hpp"
#include "bx_player/content/render/page.hpp"
#include "core_wasm/base/text.hpp"

namespace bx_player::render {

namespace {

using core_wasm::text::ascii_lower;

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Visible ASCII and tab only.
bool plain_header_value(std::string_view value) {
  // Refuses line breaks and other control characters as well as every byte outside ASCII. It
  // guards both the Location that is followed and the answer headers handed to the page.
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

// Names must be in lower case here, since passed_on compares them exactly. A header not listed,
// such as authorization or cookie, is dropped from the page's request.
constexpr std::array<std::string_view, 6> passed_headers = {"accept",        "accept-language",   "cache-control",
                                                            "content-type",  "if-modified-since", "if-none-match"};

bool passed_on(std::string_view lower_name) {
  for (auto name : passed_headers)
    if (name == lower_name) return true;
  return false;
}


// Redirects stay off because fetch_proxy follows them itself and must judge each target. The proxy
// is off because it would resolve the host in place of checking_resolver.
api::HttpClient page_client(std::chrono::seconds limit) {
  api::HttpOptions o;
  o.total_timeout = limit;
  o.connect_timeout = limit;  // no limit of its own: the whole-request one holds
  o.follow_redirects = false;
  o.resolver = checking_resolver();
  o.use_proxy = false;
  return api::HttpClient(std::move(o));
}

// What one hop brought back.
struct Hop {
  api::HttpResponse head;
  // Tells a failure before the answer began from one while its body was being read.
  bool head_seen = false;
  bool redirect = false;
  bool too_large = false;
  std::string body;
};

}  // namespace

// Hands the client the addresses that passed the check. A refusal carries its own code, which
// fetch_proxy reports to the page; a plain lookup error carries none and ends up as "network".
api::HostResolver checking_resolver() {
  return [](const std::string& host) -> std::variant<std::vector<std::string>, api::HttpFailure> {
    auto checked = check_address(ascii_lower(host));
    if (auto* refused = std::get_if<AddrRefused>(&checked)) return api::HttpFailure{refused->text(), false, refused->code};
    if (auto* error = std::get_if<std::string>(&checked)) return api::HttpFailure{host + ": " + *error};
    std::vector<std::string> out;
    for (const auto& endpoint : std::get<std::vector<boost::asio::ip::tcp::endpoint>>(checked))
      out.push_back(endpoint.address().to_string());
    return out;
  };
}

// The limit holds for one request. Each redirect is a request of its own, so a chain may take
// longer than 15 seconds in total.
api::HttpClient fetch_client() { return page_client(std::chrono::seconds(15)); }
api::HttpClient media_client() { return page_client(std::chrono::seconds(120)); }

Json fetch_error(const Json& id, std::string_view code, std::string_view text) {
  return message("fetch_result", Json{{"code", code}, {"error", std::string(code) + ": " + std::string(text)}, {"id", id}});
}

// Decides whether the device's token may be sent. Both the origin and the path must match, so
// another path on the same server does not get it, and a missing or unparsable base means no.
bool is_server_api(const api::WebUrl& url, const std::optional<std::string>& server_base) {
  if (!server_base) return false;
  auto server = api::parse_web_url(*server_base);
  return server && api::same_origin(url, *server) && url.path.starts_with("/api/player/");
}

// A missing type counts as text, and the words are looked for anywhere in the type, so
// "application/ld+json" and "image/svg+xml" match. The caller still checks the bytes.
bool is_text_type(std::string_view content_type) {
  std::string t = ascii_lower(content_type);
  if (t.empty() || t.starts_with("text/")) return true;
  for (std::string_view part : {"json", "xml", "javascript", "csv"})
    if (t.find(part) != std::string::npos) return true;
  return false;
}

Json fetch_proxy(const api::HttpClient& client, const std::optional<std::string>& server_base,
                 const std::optional<std::string>& token, const Json& request, const FetchOptions& options) {
  // Taken before the checks, so that even the answer to a malformed request carries the id the
  // page waits for, or null when it gave none.
  Json id = nullptr;
  if (request.is_object())
    if (auto it = request.find("id"); it != request.end()) id = *it;
  if (!request.is_object() || !request.contains("url") || !request["url"].is_string())
    return fetch_error(id, "bad_url", "No URL.");
  std::string url = request["url"].get<std::string>();
  // A single leading slash is a path on the server. "//host/x" names another host, so it is left
  // as it is for the policy to judge.
  if (url.size() >= 1 && url[0] == '/' && (url.size() == 1 || url[1] != '/')) {
    if (!server_base) return fetch_error(id, "bad_url", "A relative URL, and no server to resolve it against.");
    url = api::absolute_url(*server_base, url);
  }
  // A static object, because init is a reference and needs something that outlives this line when
  // the request has no usable init.
  static const Json no_init = Json::object();
  const Json& init = request.contains("init") && request["init"].is_object() ? request["init"] : no_init;
  std::string method = "GET";
  if (auto m = init.find("method"); m != init.end() && m->is_string()) method = ascii_upper(m->get<std::string>());
  if (method != "GET" && method != "HEAD" && method != "POST") return fetch_error(id, "refused", method + " is not fetched.");
  std::optional<std::string> body;
  if (auto b = init.find("body"); b != init.end() && b->is_string()) body = b->get<std::string>();
  if (body && body->size() > max_request_body) return fetch_error(id, "too_large", "The request body is over 64 KB.");
  std::vector<api::HttpHeader> headers;
  // Names are stored in lower case, which the removal of "content-type" after a 303 relies on.
  if (auto h = init.find("headers"); h != init.end() && h->is_object())
    for (const auto& [name, value] : h->items())
      if (value.is_string() && passed_on(ascii_lower(name))) headers.push_back({ascii_lower(name), value.get<std::string>()});

  FetchPolicy policy = options.policy ? options.policy
                                      : [&options](std::string_view u, const std::optional<std::string>& base) {
                                          return check_url(u, base, options.sources);
                                        };
  std::optional<api::WebUrl> server;
  if (server_base) server = api::parse_web_url(*server_base);

  int hops = 0;
  for (;;) {
    // Tested before counting: with a limit of 5, the first request and five redirects go out, and
    // the seventh pass ends here.
    if (hops > max_redirects) return fetch_error(id, "too_many_redirects", "More than 5 redirects.");
    ++hops;
    UrlCheck checked = policy(url, server_base);
    if (auto* refusal = std::get_if<UrlVerdict>(&checked)) return fetch_error(id, refusal->code, refusal->message);
    const api::WebUrl& target = std::get<api::WebUrl>(checked);
    if (server && api::same_origin(target, *server)) allow_host(target);

    api::HttpRequest out;
    out.method = method;
    out.url = target.href();
    // The device's token only for its own API on its own server, judged on
    // this hop's URL: a redirect elsewhere does not carry it.
    if (token && is_server_api(target, server_base)) out.headers.push_back({"authorization", "Bearer " + *token});
    for (const auto& h : headers) out.headers.push_back(h);
    out.body = body;

    Hop hop;
    api::StreamHandler handler;
    handler.on_head = [&hop](const api::HttpResponse& head, std::optional<std::uint64_t> length) {
      hop.head = head;
      hop.head_seen = true;
      if (head.status >= 300 && head.status <= 399) {
        auto location = head.header("location");
        // A 3xx without a usable Location, a 304 for example, is not followed but goes to the page
        // as an ordinary answer.
        if (location && plain_header_value(*location)) {
          hop.redirect = true;
          return false;  // its body is not wanted
        }
      }
      // Refuses early when the length is declared. A chunked answer declares none, so on_chunk
      // counts as well.
      if (length && *length > max_answer_body) {
        hop.too_large = true;
        return false;
      }
      return true;
    };
    handler.on_chunk = [&hop](std::string_view chunk) {
      // Checked before appending, so the collected body never grows past the limit.
      if (hop.body.size() + chunk.size() > max_answer_body) {
        hop.too_large = true;
        return false;
      }
      hop.body.append(chunk);
      return true;
    };
    auto sent = client.exchange(out, handler);
    if (!sent) {
      const api::HttpFailure& failure = sent.error_record();
      std::string code = "network";
      if (hop.head_seen) code = "network";  // failed while the body was read
      else if (failure.refused) code = *failure.refused;
      else if (failure.timeout) code = "timeout";
      return fetch_error(id, code, failure.text);
    }
    if (hop.too_large) return fetch_error(id, "too_large", "The answer is over 5 MB.");
    if (hop.redirect) {
      // The Location may be relative, so it is resolved against this hop's URL, not the one first
      // asked for. The next pass puts the result through the policy.
      auto next = api::resolve_web_url(target, *hop.head.header("location"));
      url = next ? next->href() : std::string();
      // Like a browser: a POST answered with 303 is fetched again as a GET,
      // without its body and the headers that described it.
      if (hop.head.status == 303 && method != "GET" && method != "HEAD") {
        method = "GET";
        body.reset();
        std::erase_if(headers, [](const api::HttpHeader& h) { return h.name == "content-type"; });
      }
      continue;
    }

    Json answer_headers = Json::object();
    // Cookies are withheld from the page. Of several headers with the same name, the last one
    // stays.
    for (const auto& h : hop.head.headers)
      if (h.name != "set-cookie" && plain_header_value(h.value)) answer_headers[h.name] = h.value;
    std::string type = answer_headers.contains("content-type") ? answer_headers["content-type"].get<std::string>() : "";
    // valid_utf8 replaces invalid bytes, so an unchanged result means the body was valid. A
    // Latin-1 page with accented letters fails this and goes out as base64, its bytes intact.
    bool text = is_text_type(type) && core_wasm::text::valid_utf8(hop.body) == hop.body;
    Json payload = Json::object();
    payload["body"] = text ? std::move(hop.body) : base64_encode(hop.body);
    payload["encoding"] = text ? "utf8" : "base64";
    payload["headers"] = std::move(answer_headers);
    payload["id"] = id;
    // An answer such as 404 is still a full result with its body, only with "ok" false;
    // fetch_error is for requests that brought no usable answer.
    payload["ok"] = hop.head.status >= 200 && hop.head.status <= 299;
    payload["status"] = hop.head.status;
    payload["url"] = target.href();
    return message("fetch_result", std::move(payload));
  }
}

}  // namespace bx_player::render
