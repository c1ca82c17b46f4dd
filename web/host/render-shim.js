// The host object of renderer pages in the player window: window.__bxHost
// (post, onMessage, fetch, assetUrl, hlsUrl), a message port handed over as
// "bx-render-port", and a beat every 5 s for the renderer watchdog.
(function () {
  if (window.top !== window || window.__bxHost) return;
  var bridge = window.__bxBridge;
  if (!bridge) return;
  var listeners = [];
  var queue = [];
  var pending = new Map();
  var seq = 0;
  var port = null;

  function origin() {
    return String(location.origin).replace(/\/$/, "");
  }

  // Messages of the page wait until the runtime heard of the fresh document
  // (bx_render_loaded): a hello sent before it would be forgotten by the load
  // notice that follows, and the page reloaded as silent.
  var announced = false;
  var outbox = [];

  function send(msg) {
    bridge.invoke("bx_render", { msg: msg }).catch(function (e) {
      console.error("[bxHost] post failed", e);
    });
  }

  function post(msg) {
    if (!msg || typeof msg !== "object") return;
    if (msg.v === undefined || msg.v === null) msg.v = 1;
    if (msg.type === undefined) msg.type = msg.t;
    if (!announced) {
      outbox.push(msg);
      if (outbox.length > 200) outbox.shift();
      return;
    }
    send(msg);
  }

  function announce() {
    announced = true;
    var held = outbox;
    outbox = [];
    held.forEach(send);
  }

  function deliver(msg) {
    if (msg && msg.type === "fetch_result" && typeof msg.id === "string" && msg.id.indexOf("__bxh:") === 0) {
      var waiting = pending.get(msg.id);
      if (waiting) {
        pending.delete(msg.id);
        clearTimeout(waiting.timer);
        if (msg.error) {
          waiting.reject({ code: msg.code || "network", message: msg.error });
        } else {
          waiting.resolve(msg);
        }
      }
      return;
    }
    if (listeners.length === 0 && !port) {
      queue.push(msg);
      if (queue.length > 200) queue.shift();
      return;
    }
    listeners.slice().forEach(function (callback) {
      try { callback(msg); } catch (e) { console.error("[bxHost] listener", e); }
    });
    if (port) port.postMessage(JSON.stringify(msg));
  }

  function flush() {
    var held = queue;
    queue = [];
    held.forEach(deliver);
  }

  function hostFetch(url, init) {
    seq += 1;
    var id = "__bxh:" + seq;
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () {
        pending.delete(id);
        reject({ code: "timeout", message: "The host did not answer." });
      }, 30000);
      pending.set(id, { resolve: resolve, reject: reject, timer: timer });
      post({ type: "fetch", id: id, url: String(url), init: init || {} });
    });
  }

  var host = {
    kind: "brastelline-desktop",
    v: 1,
    platform: navigator.platform,
    post: post,
    onMessage: function (callback) {
      listeners.push(callback);
      setTimeout(flush, 0);
      return function () {
        var at = listeners.indexOf(callback);
        if (at >= 0) listeners.splice(at, 1);
      };
    },
    fetch: hostFetch,
    assetUrl: function (key) { return origin() + "/a/" + encodeURIComponent(key); },
    hlsUrl: origin() + "/host/hls.min.js"
  };
  window.__bxHost = host;
  window.__brastelline = window.__brastelline || {};
  window.__brastelline.fetch = hostFetch;

  bridge.listen("bx:render", function (event) { deliver(event.payload); }).then(function () {
    bridge.invoke("bx_render_loaded", {}).catch(function () {});
    announce();
  }, function (e) {
    console.error("[bxHost] listen failed", e);
    announce();
  });

  function handOverPort() {
    if (typeof MessageChannel === "undefined") return;
    var channel = new MessageChannel();
    port = channel.port1;
    port.onmessage = function (event) {
      var data = event.data;
      if (typeof data === "string") {
        try { data = JSON.parse(data); } catch (e) { return; }
      }
      post(data);
    };
    window.dispatchEvent(new MessageEvent("message", { data: "bx-render-port", ports: [channel.port2] }));
    flush();
  }
  if (document.readyState === "complete") {
    handOverPort();
  } else {
    window.addEventListener("load", handOverPort, { once: true });
  }

  setInterval(function () { post({ type: "_beat" }); }, 5000);

  var idle = null;
  function wake() {
    if (document.documentElement) document.documentElement.style.cursor = "";
    if (idle) clearTimeout(idle);
    idle = setTimeout(function () {
      if (document.documentElement) document.documentElement.style.cursor = "none";
    }, 3000);
  }
  window.addEventListener("mousemove", wake);
  wake();

  window.addEventListener("contextmenu", function (event) { event.preventDefault(); });
  window.addEventListener("keydown", function (event) {
    if ((event.ctrlKey || event.metaKey) && event.shiftKey && (event.key === "S" || event.key === "s")) {
      event.preventDefault();
      bridge.invoke("bx_open_setup", {}).catch(function () {});
    }
  });
})();
