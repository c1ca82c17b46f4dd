// Hides the mouse pointer while the page fills the screen and the mouse rests;
// frames follow the top page.
(function () {
  if (window.__bxCursor) return;
  window.__bxCursor = true;
  var root = document.documentElement;
  function addStyle() {
    var style = document.createElement("style");
    style.textContent = ".bx-no-cursor, .bx-no-cursor * { cursor: none !important; }";
    (document.head || document.documentElement).appendChild(style);
  }
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", addStyle, { once: true });
  } else {
    addStyle();
  }
  function setHidden(hidden) {
    var el = document.documentElement;
    if (!el) return;
    if (hidden) el.classList.add("bx-no-cursor"); else el.classList.remove("bx-no-cursor");
  }
  if (window.top !== window) {
    var moved = function () {
      try { window.top.postMessage({ __bxCursorMove: 1 }, "*"); } catch (e) {}
    };
    window.addEventListener("mousemove", moved, true);
    window.addEventListener("mousedown", moved, true);
    window.addEventListener("message", function (event) {
      var data = event.data;
      if (data && typeof data.__bxCursorHidden === "boolean") setHidden(data.__bxCursorHidden);
    });
    return;
  }
  var hidden = false;
  var timer = null;
  function fullScreen() {
    return Math.abs(window.innerWidth - screen.width) <= 2 && Math.abs(window.innerHeight - screen.height) <= 2;
  }
  function tellFrames() {
    for (var i = 0; i < window.frames.length; i++) {
      try { window.frames[i].postMessage({ __bxCursorHidden: hidden }, "*"); } catch (e) {}
    }
  }
  function setState(next) {
    if (next === hidden) return;
    hidden = next;
    setHidden(hidden);
    tellFrames();
  }
  function show() {
    setState(false);
    if (timer) clearTimeout(timer);
    timer = setTimeout(function () { if (fullScreen()) setState(true); }, 2000);
  }
  window.addEventListener("mousemove", show, true);
  window.addEventListener("mousedown", show, true);
  window.addEventListener("resize", show);
  window.addEventListener("message", function (event) {
    if (event.data && event.data.__bxCursorMove) show();
  });
  window.addEventListener("load", tellFrames, true);
  void root;
  show();
})();
