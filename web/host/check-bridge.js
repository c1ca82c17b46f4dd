// Page commands of the channel-test and monitor pages: the shell's bridge in
// its own web views, else POSTs to the page server that started this browser.
(function () {
  'use strict';
  window.bxInvoke = function (name, args) {
    var bridge = window.__bxBridge;
    if (bridge && bridge.invoke) return Promise.resolve(bridge.invoke(name, args || {}));
    return fetch('/cmd/' + name + '?a=' + encodeURIComponent(JSON.stringify(args || {})), { method: 'POST' })
      .then(function (r) {
        return r.json().then(function (v) {
          if (!r.ok) throw new Error(typeof v === 'string' ? v : 'command failed');
          return v;
        });
      });
  };
})();
