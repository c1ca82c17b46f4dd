// The render-protocol shim of the player window (web/host/render-shim.js) in
// a browser document (jsdom), over a fake bridge whose event registration the
// test confirms by hand.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");

let JSDOM;
try {
  ({ JSDOM } = require("jsdom"));
} catch (e) {
  console.log("SKIP: jsdom is not installed (scripts/install-deps installs node-jsdom)");
  process.exit(77);
}

const SHIM = fs.readFileSync(path.join(__dirname, "..", "host", "render-shim.js"), "utf8");

function open() {
  const calls = [];
  let confirm;
  const listening = new Promise((resolve) => { confirm = resolve; });
  const dom = new JSDOM("<!doctype html><body></body>", {
    url: "http://bx-asset.localhost/renderer/index.html?v=1",
    runScripts: "outside-only",
  });
  const w = dom.window;
  w.__bxBridge = {
    invoke(cmd, args) { calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) }); return Promise.resolve(null); },
    listen(event, cb) { w.__deliver = cb; return listening; },
  };
  w.eval(SHIM);
  const settle = async () => { for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r)); };
  return { w, calls, confirm, settle };
}

test("a hello posted before the load notice follows it, in order", async (t) => {
  const page = open();
  t.after(() => page.w.close());
  page.w.__bxHost.post({ type: "ready", renderer_version: "r1" });
  page.w.__bxHost.post({ t: "shot" });
  await page.settle();
  assert.deepEqual(page.calls.map((c) => c.cmd), [], "nothing goes out before the registration is confirmed");
  page.confirm();
  await page.settle();
  assert.deepEqual(page.calls.map((c) => c.cmd), ["bx_render_loaded", "bx_render", "bx_render"]);
  assert.deepEqual(page.calls[1].args, { msg: { type: "ready", renderer_version: "r1", v: 1 } });
  assert.deepEqual(page.calls[2].args, { msg: { t: "shot", v: 1, type: "shot" } });
  // Later messages go at once.
  page.w.__bxHost.post({ type: "error", code: "x" });
  await page.settle();
  assert.equal(page.calls.length, 4);
  assert.equal(page.calls[3].args.msg.type, "error");
});

test("messages to the page reach its listener", async (t) => {
  const page = open();
  t.after(() => page.w.close());
  page.confirm();
  await page.settle();
  const seen = [];
  page.w.__bxHost.onMessage((m) => seen.push(m.type));
  page.w.__deliver({ payload: { type: "load" } });
  page.w.__deliver({ payload: { type: "play" } });
  await page.settle();
  assert.deepEqual(seen, ["load", "play"]);
});
