// The setup page's logic in a browser document (jsdom): what it shows for a
// setup state, its dialogs, its timers and its formatting, against a fake
// bridge that records every command and a clock the test moves by hand.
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

const PAGE = fs.readFileSync(path.join(__dirname, "..", "setup", "index.html"), "utf8");

// A page over a fake bridge. `answers` maps a command to a function of its
// arguments (a thrown text rejects the call); unknown commands answer null.
function open({ query = "", answers = {}, bridge = true } = {}) {
  const calls = [];
  const listeners = {};
  const timers = [];
  let now = 1_000_000;
  let seq = 0;
  const dom = new JSDOM(PAGE, {
    url: "http://bx-app.localhost/index.html" + query,
    runScripts: "dangerously",
    pretendToBeVisual: true,
    beforeParse(window) {
      window.Date.now = () => now;
      const schedule = (fn, ms, repeat) => { const id = ++seq; timers.push({ id, at: now + Math.max(0, ms || 0), fn, ms, repeat }); return id; };
      window.setTimeout = (fn, ms) => schedule(fn, ms, false);
      window.setInterval = (fn, ms) => schedule(fn, ms, true);
      window.clearTimeout = window.clearInterval = (id) => { const i = timers.findIndex((t) => t.id === id); if (i >= 0) timers.splice(i, 1); };
      window.console.error = () => {};
      window.HTMLCanvasElement.prototype.getContext = () => null;
      if (!bridge) return;
      window.__bxBridge = {
        invoke(cmd, args) {
          // The bridge carries JSON: the recorded arguments are what the shell reads.
          args = args === undefined ? null : JSON.parse(JSON.stringify(args));
          calls.push({ cmd, args });
          const answer = answers[cmd];
          try {
            // Answers are JSON too: the page gets a copy it may change.
            return Promise.resolve(answer ? answer(args) : null)
              .then((value) => (value === undefined ? null : JSON.parse(JSON.stringify(value))));
          } catch (e) {
            return Promise.reject(e);
          }
        },
        listen(event, cb) { listeners[event] = cb; return Promise.resolve(() => {}); },
      };
    },
  });
  const w = dom.window;
  const page = {
    w, doc: w.document, calls,
    $: (id) => w.document.getElementById(id),
    named: (cmd) => calls.filter((c) => c.cmd === cmd),
    emit: (event, payload) => listeners[event]({ event, payload }),
    settle: async () => { for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r)); },
    // Moves the clock, running due timers in order.
    async advance(ms) {
      const until = now + ms;
      for (;;) {
        await page.settle();
        timers.sort((a, b) => a.at - b.at);
        const next = timers[0];
        if (!next || next.at > until) break;
        now = next.at;
        if (next.repeat) next.at += next.ms; else timers.shift();
        next.fn();
        await page.settle();
      }
      now = until;
    },
    click: (id) => page.$(id).dispatchEvent(new w.MouseEvent("click", { bubbles: true })),
    key: (el, key) => el.dispatchEvent(new w.KeyboardEvent("keydown", { key, bubbles: true })),
    visible: (id) => !page.$(id).hidden,
    text: (id) => page.$(id).textContent,
  };
  return page;
}

const PROD = { id: "production", label: "Production", tag: null, url: "https://app.brastelline.com", local_url: "http://localhost:5173" };
const LOCAL = { id: "local", label: "Local", tag: "LOCAL", url: "http://localhost:5173", local_url: "http://localhost:5173" };
function state(extra = {}) {
  return { panel: "ready_to_pair", paired: false, app_version: "0.4.18", platform: "desktop-linux", environment: PROD,
    server: PROD.url, pairing: { state: "waiting", code: "K7QM4T", seconds_left: 572, last_error: null }, displays: [], ...extra };
}

// ---------------------------------------------------------------- screen states and pairing

test("the pairing countdown reads minutes and two-digit seconds", async () => {
  const p = open({ answers: { setup_state: () => state() } });
  await p.settle();
  assert.equal(p.text("pair-code"), "K7QM4T");
  assert.equal(p.text("pair-lead"), "Code valid for 9:32");
  p.w.__bxSetup.render(state({ pairing: { state: "waiting", code: "K7QM4T", seconds_left: 59 } }));
  assert.equal(p.text("pair-lead"), "Code valid for 0:59");
  p.w.__bxSetup.render(state({ pairing: { state: "waiting", code: "K7QM4T", seconds_left: 65 } }));
  assert.equal(p.text("pair-lead"), "Code valid for 1:05");
  p.w.__bxSetup.render(state({ pairing: { state: "paired" } }));
  assert.equal(p.text("pair-code"), "✓");
  assert.equal(p.text("pair-lead"), "Paired. Starting the player…");
  p.w.__bxSetup.render(state({ pairing: { state: "polling", last_error: "timed out" } }));
  assert.equal(p.text("pair-code"), "······");
  assert.equal(p.text("pair-error"), "Can’t reach app.brastelline.com (timed out). Trying again…");
});

test("a code is asked for at most once in 3 s while there is no pairing", async () => {
  const p = open({ answers: { setup_state: () => state({ pairing: null }), setup_pair_start: () => state({ pairing: null }) } });
  await p.settle();
  assert.equal(p.named("setup_pair_start").length, 1);
  await p.advance(1000);
  assert.ok(p.named("setup_state").length >= 2);
  assert.equal(p.named("setup_pair_start").length, 1);
  await p.advance(2000);
  assert.equal(p.named("setup_pair_start").length, 2);
  // An expired code is asked for again too; a pairing error shows beside the code.
  const q = open({ answers: { setup_state: () => state({ pairing: { state: "expired" } }), setup_pair_start: () => { throw "No network."; } } });
  await q.settle();
  assert.equal(q.named("setup_pair_start").length, 1);
  assert.equal(q.text("pair-error"), "No network.");
});

test("the panel follows the state, and paired without a panel is playing", async () => {
  const p = open({ answers: {} });
  await p.settle();
  const { render } = p.w.__bxSetup;
  const shown = () => ["ready_to_pair", "playing", "offline", "waiting_for_network", "cannot_connect", "revoked"].filter((s) => p.visible("st-" + s));
  render({ paired: true, stage_name: "Lobby", cell: "2,1", dot: "live" });
  assert.deepEqual(shown(), ["playing"]);
  assert.equal(p.text("playing-title"), "Playing Lobby");
  assert.equal(p.text("playing-lead"), "Panel 2,1 of a wall. It plays in its own fullscreen window.");
  assert.equal(p.text("stage-line"), "Live · panel 2,1");
  assert.equal(p.$("dot").className, "dot live");
  render({ paired: false, pairing: { state: "waiting", code: "A", seconds_left: 1 } });
  assert.deepEqual(shown(), ["ready_to_pair"]);
  assert.equal(p.text("screen-name"), "New screen");
  render(state({ panel: "cannot_connect", paired: true, server_error: "HTTP 502" }));
  assert.deepEqual(shown(), ["cannot_connect"]);
  assert.equal(p.text("cc-title"), "Can’t reach app.brastelline.com");
  assert.equal(p.text("cc-error"), "Last answer: HTTP 502");
  render(state({ panel: "revoked", paired: true, notice: "This stage was deleted." }));
  assert.equal(p.text("revoked-lead"), "This stage was deleted.");
  assert.equal(p.text("stage-line"), "Link revoked");
});

test("Try again shows that it tries, then the reconnect's answer", async () => {
  let finish;
  const p = open({ answers: { setup_reconnect: () => new Promise((resolve) => { finish = resolve; }) } });
  await p.settle();
  p.w.__bxSetup.render(state({ panel: "cannot_connect", paired: true, server_error: "HTTP 502" }));
  p.click("cc-retry");
  assert.equal(p.text("cc-error"), "Trying again…");
  await p.settle();
  assert.equal(p.text("cc-error"), "Trying again…");
  finish(state({ panel: "playing", paired: true }));
  await p.settle();
  assert.equal(p.named("setup_reconnect").length, 1);
  assert.ok(p.visible("st-playing"));
});

test("display buttons appear only with more than one display", async () => {
  const three = [{ index: 0, name: "A", w: 1920, h: 1080 }, { index: 1, name: "B" }, { index: 2, name: "C" }];
  const p = open({ answers: { setup_show_player: (a) => { if (a.display === 2) throw "That display is gone."; return state({ panel: "playing", paired: true, displays: three }); } } });
  await p.settle();
  const { render } = p.w.__bxSetup;
  render(state({ panel: "playing", paired: true, displays: [{ index: 0, name: "HDMI-1" }] }));
  assert.equal(p.$("display-buttons").children.length, 0);
  render(state({ panel: "playing", paired: true, displays: three }));
  const buttons = [...p.$("display-buttons").children];
  assert.deepEqual(buttons.map((b) => b.textContent), ["Show on display 1", "Show on display 2", "Show on display 3"]);
  assert.equal(buttons[0].title, "A · 1920 × 1080");
  buttons[1].click();
  await p.settle();
  assert.deepEqual(p.named("setup_show_player").at(-1).args, { display: 1 });
  p.$("display-buttons").children[2].click();
  await p.settle();
  assert.equal(p.text("display-error"), "That display is gone.");
});

test("a failed player link keeps its dialog open with the reason; Enter confirms, Escape closes", async () => {
  let fail = true;
  const p = open({ answers: { setup_link: () => { if (fail) throw "That is not a player link."; return state({ paired: true, panel: "playing" }); } } });
  await p.settle();
  p.click("use-link");
  assert.ok(p.visible("dialog"));
  assert.equal(p.text("dlg-title"), "Use a player link");
  assert.equal(p.text("dlg-confirm"), "Use link");
  assert.equal(p.$("dlg-input").placeholder, "https://…/play/bxd.…");
  assert.equal(p.doc.activeElement, p.$("dlg-input"));
  p.$("dlg-input").value = "nonsense";
  p.key(p.$("dlg-input"), "Enter");
  await p.settle();
  assert.deepEqual(p.named("setup_link")[0].args, { link: "nonsense" });
  assert.ok(p.visible("dialog"));
  assert.equal(p.text("dlg-error"), "That is not a player link.");
  fail = false;
  p.key(p.$("dlg-input"), "Enter");
  await p.settle();
  assert.ok(!p.visible("dialog"));
  assert.ok(p.visible("st-playing"));
  p.click("use-link");
  p.key(p.doc.body, "Escape");
  assert.ok(!p.visible("dialog"));
});

test("the menu's unpair opens the disconnect dialog; confirming shows Screen and asks for a code", async () => {
  let pending = null;
  const p = open({ query: "?page=about", answers: {
    setup_state: () => state({ paired: true, panel: "playing" }),
    setup_menu_action: () => { const a = pending; pending = null; return a; },
    setup_unpair: () => state({ pairing: null }),
    setup_pair_start: () => state(),
  } });
  await p.settle();
  assert.ok(p.visible("page-about"));
  assert.ok(!p.visible("dialog"));
  pending = "unpair";
  p.emit("bx-menu");
  await p.settle();
  assert.ok(p.visible("dialog"));
  assert.equal(p.text("dlg-title"), "Disconnect this screen?");
  assert.equal(p.$("dlg-confirm").className, "btn danger");
  p.click("dlg-confirm");
  await p.settle();
  assert.equal(p.named("setup_unpair").length, 1);
  assert.ok(p.visible("page-screen") && !p.visible("page-about"));
  assert.ok(p.named("setup_pair_start").length >= 1);
  assert.ok(!p.visible("dialog"));
});

test("the problem report copies and stays open", async () => {
  let copied = null;
  const p = open({ answers: { setup_diagnostics: () => "Brastelline Player 0.4.18\n..." } });
  await p.settle();
  Object.defineProperty(p.w.navigator, "clipboard", { value: { writeText: (t) => { copied = t; return Promise.resolve(); } } });
  p.click("ab-report");
  await p.settle();
  assert.equal(p.$("dlg-text").value, "Brastelline Player 0.4.18\n...");
  assert.equal(p.text("dlg-cancel"), "Close");
  p.click("dlg-confirm");
  await p.settle();
  assert.equal(copied, "Brastelline Player 0.4.18\n...");
  assert.equal(p.text("dlg-confirm"), "Copied");
  assert.ok(p.visible("dialog"));
});

test("without the player's bridge the page shows the sample chosen by the address", async () => {
  const p = open({ bridge: false, query: "?state=cannot_connect&env=dev" });
  await p.settle();
  assert.ok(p.visible("st-cannot_connect"));
  assert.equal(p.text("cc-title"), "Can’t reach dev.brastelline.com");
  assert.equal(p.text("env-tag"), "DEV");
  const q = open({ bridge: false, query: "?dialog=switch" });
  assert.ok(q.visible("st-ready_to_pair"));
  assert.equal(q.text("dlg-title"), "Switch to Dev?");
});

// ---------------------------------------------------------------- settings

test("the cache limit reads No limit, MB below 1024, and GB with one decimal", async () => {
  const p = open();
  await p.settle();
  const { cacheText, renderSettings } = p.w.__bxSetup;
  assert.equal(cacheText(8192), "8.0 GB");
  assert.equal(cacheText(1536), "1.5 GB");
  assert.equal(cacheText(1023), "1023 MB");
  assert.equal(cacheText(0), "No limit");
  assert.equal(cacheText(undefined), "No limit");
  renderSettings({ settings: { rotation: 90, volume: 40, muted: false, render_tier: "lite", boot_animation: "off", cache_limit_mb: 8192 } });
  assert.equal(p.text("cache-value"), "8.0 GB");
  assert.equal(p.text("volume-value"), "40%");
  assert.equal(p.$("seg-rotation").querySelector(".on").textContent, "90°");
  assert.equal(p.$("seg-render_tier").querySelector(".on").textContent, "Lite");
});

test("where each setting comes from; a refusal wins", async () => {
  const p = open();
  await p.settle();
  assert.equal(p.text("src-render_tier"), "Auto picks Lite on a weak graphics chip.");
  p.w.__bxSetup.renderSettings({ settings: { rotation: 0, volume: 50, muted: true }, local: { rotation: 90, volume: 50 }, locked: ["volume"],
    failed: [{ key: "rotation", reason: "this display cannot turn" }] });
  assert.equal(p.text("src-rotation"), "Refused: this display cannot turn");
  assert.equal(p.text("src-volume"), "Kept on this computer");
  assert.equal(p.text("src-render_tier"), "From Devices in Brastelline");
  assert.equal(p.text("volume-value"), "Muted");
  p.w.__bxSetup.renderSettings({ settings: { rotation: 0 }, local: { boot_animation: "off" } });
  assert.equal(p.text("src-boot_animation"), "Changed here");
});

test("the volume is sent once, when the slider is let go, with the keep switch", async () => {
  const p = open({ answers: { settings_get: () => ({ settings: { volume: 40 } }), settings_set_local: () => ({ settings: { volume: 75 } }) } });
  await p.settle();
  const slider = p.$("volume");
  assert.equal(slider.value, "40");
  for (const v of ["50", "60", "75"]) { slider.value = v; slider.dispatchEvent(new p.w.Event("input")); }
  assert.equal(p.text("volume-value"), "75%");
  assert.equal(p.named("settings_set_local").length, 0);
  p.$("keep-local").checked = true;
  slider.dispatchEvent(new p.w.Event("change"));
  await p.settle();
  assert.deepEqual(p.named("settings_set_local").map((c) => c.args), [{ patch: { volume: 75 }, keepLocal: true }]);
});

test("a refused setting shows its text; a failed first read hides the Screen group", async () => {
  const p = open({ answers: { settings_get: () => ({ settings: { rotation: 0 } }), settings_set_local: () => { throw "Rotation must be 0, 90, 180 or 270."; } } });
  await p.settle();
  assert.ok(p.visible("g-screen"));
  p.$("seg-rotation").children[1].click();
  await p.settle();
  assert.deepEqual(p.named("settings_set_local")[0].args.patch, { rotation: 90 });
  assert.equal(p.text("screen-error"), "Rotation must be 0, 90, 180 or 270.");
  const q = open({ answers: { settings_get: () => { throw "no settings"; } } });
  await q.settle();
  assert.ok(!q.visible("g-screen"));
});

test("an unchanged mount style leaves its element untouched", async () => {
  const p = open();
  await p.settle();
  const view = { settings: { rotation: 90 }, mount_css: "body{transform:rotate(90deg)}" };
  p.w.__bxSetup.renderSettings(view);
  const style = p.doc.getElementById("bx-mount");
  assert.equal(style.textContent, view.mount_css);
  let changes = 0;
  new p.w.MutationObserver((list) => { changes += list.length; }).observe(style, { childList: true, characterData: true, subtree: true });
  p.w.__bxSetup.renderSettings(view);
  await p.settle();
  assert.equal(changes, 0);
  p.w.__bxSetup.renderSettings({ ...view, mount_css: "" });
  await p.settle();
  assert.ok(changes > 0);
});

test("Switch server is enabled only for another server or a changed local address", async () => {
  const p = open();
  await p.settle();
  const { render } = p.w.__bxSetup;
  const pick = (id) => { const r = p.doc.querySelector(`input[name=env][value=${id}]`); r.checked = true; r.dispatchEvent(new p.w.Event("change")); };
  render(state());
  assert.ok(p.$("switch-server").disabled);
  pick("production");
  assert.ok(p.$("switch-server").disabled);
  pick("dev");
  assert.ok(!p.$("switch-server").disabled);
  assert.ok(!p.visible("local-url"));
  render(state({ environment: LOCAL }));
  pick("local");
  assert.ok(p.visible("local-url"));
  p.$("local-url").value = "http://localhost:5173/";
  p.$("local-url").dispatchEvent(new p.w.Event("input"));
  assert.ok(p.$("switch-server").disabled);
  p.$("local-url").value = "http://localhost:8080";
  p.$("local-url").dispatchEvent(new p.w.Event("input"));
  assert.ok(!p.$("switch-server").disabled);
});

test("switching: refusals as sentences, and a plain confirm without danger", async () => {
  let plan = { kind: "bad_local" };
  const p = open({ answers: { setup_state: () => state(), setup_environment_plan: () => plan,
    setup_environment: () => state({ environment: { ...PROD, id: "dev", url: "https://dev.brastelline.com" } }) } });
  await p.settle();
  const pick = (id) => { const r = p.doc.querySelector(`input[name=env][value=${id}]`); r.checked = true; r.dispatchEvent(new p.w.Event("change")); };
  pick("dev");
  p.click("switch-server");
  await p.settle();
  assert.equal(p.text("server-error"), "That is not a web address. It should look like http://localhost:5173.");
  plan = { kind: "same" };
  p.click("switch-server");
  await p.settle();
  assert.equal(p.text("server-error"), "This screen already uses that server.");
  assert.ok(!p.visible("dialog"));
  plan = { kind: "confirm", environment: "dev", url: "https://dev.brastelline.com", unpairs: false };
  p.click("switch-server");
  await p.settle();
  assert.equal(p.text("dlg-title"), "Switch to Dev?");
  assert.equal(p.text("dlg-body"), "The screen will get its pairing code from dev.brastelline.com.");
  assert.equal(p.text("dlg-confirm"), "Switch");
  assert.equal(p.$("dlg-confirm").className, "btn primary");
  p.click("dlg-confirm");
  await p.settle();
  assert.deepEqual(p.named("setup_environment")[0].args, { environment: "dev", local: "http://localhost:5173" });
  assert.ok(p.visible("page-screen"));
  plan = { kind: "confirm", environment: "dev", url: "https://dev.brastelline.com", unpairs: true };
  pick("dev");
  p.click("switch-server");
  await p.settle();
  assert.equal(p.text("dlg-confirm"), "Switch and unpair");
  assert.equal(p.$("dlg-confirm").className, "btn danger");
});

test("the menu's server:local picks Local and waits in the address field", async () => {
  let pending = "server:local";
  const p = open({ answers: { setup_state: () => state(), setup_menu_action: () => { const a = pending; pending = null; return a; } } });
  await p.settle();
  assert.ok(p.visible("page-settings"));
  assert.ok(p.doc.querySelector("input[name=env][value=local]").checked);
  assert.equal(p.doc.activeElement, p.$("local-url"));
  assert.equal(p.named("setup_environment_plan").length, 0);
});

// ---------------------------------------------------------------- sensor mode

const SENSING = { key: "door-cam", source: { type: "usb", camera: "C920", status: "on", fps: 15 },
  links: [{ stage_id: "lobby", transport: "lan", device_id: "screen-1", lag_ms: 12, senses: ["people", "hands"] }],
  areas: [{ stage_id: "lobby", name: "Lobby <wall>", area: { corners: [{ x: 0.1, y: 0.1 }, { x: 0.9, y: 0.1 }, { x: 0.9, y: 0.9 }, { x: 0.1, y: 0.9 }] }, canvas: { width: 1920, height: 1080 } }] };

test("the shape hint compares the area with the target screen", async () => {
  const p = open();
  await p.settle();
  const { shapeHint } = p.w.__bxSetup;
  const box = (w, h) => [{ x: 0, y: 0 }, { x: w, y: 0 }, { x: w, y: h }, { x: 0, y: h }];
  let h = shapeHint(box(800 / 1280, 600 / 720), 1280, 720, { width: 1920, height: 1080 });
  assert.equal(h.text, "Area 1.33 : 1 · screen 1.78 : 1 (1920 × 1080) — the shapes differ: check the corners");
  assert.ok(h.warn);
  h = shapeHint(box(960 / 1280, 540 / 720), 1280, 720, { width: 1920, height: 1080 });
  assert.equal(h.text, "Area 1.78 : 1 · screen 1.78 : 1 (1920 × 1080)");
  assert.ok(!h.warn);
  assert.equal(shapeHint(box(1, 0), 16, 9, null).text, "Area 0.00 : 1");
});

test("sensing items are escaped; sensing ending hides the picture and ends the edit", async () => {
  let sensing = SENSING;
  const p = open({ query: "?page=settings", answers: { sensor_mode_state: () => sensing } });
  await p.settle();
  assert.ok(p.visible("sm-on"));
  assert.equal(p.text("sm-key"), "door-cam");
  assert.equal(p.text("sm-camera-line"), "This computer’s camera (C920)");
  assert.equal(p.text("sm-camera-status"), "On · 15 fps");
  assert.ok(p.$("sm-links").innerHTML.includes("Lobby &lt;wall&gt;"));
  assert.ok(p.$("sm-links").textContent.includes("Streaming to screen-1 · 12 ms"));
  p.$("sm-links").querySelector("[data-adjust]").click();
  await p.settle();
  assert.ok(p.visible("sm-editor") && p.visible("sm-canvas"));
  assert.equal(p.text("sm-editor-title"), "Active area of Lobby <wall>");
  sensing = null;
  await p.advance(1000);
  assert.ok(p.visible("sm-off"));
  assert.ok(!p.visible("sm-on"));
  assert.equal(p.text("sm-off-title"), "Not sensing");
  assert.equal(p.$("sm-off").querySelector(".line").textContent,
    "This computer can watch a stage with its own camera or a network camera and send people and pointing to the screens there. Turn it on in Brastelline: Settings → External sensors → Input devices, then pick this player.");
  assert.ok(!p.visible("sm-canvas") && !p.visible("sm-editor"));
  assert.equal(p.named("sensor_mode_picture_stop").length, 1);
});

test("a calibration request for a target not listed yet opens once it is", async () => {
  let sensing = { ...SENSING, areas: [] };
  let request = { target: "lobby", canvas: { width: 1080, height: 1920 } };
  const p = open({ answers: { sensor_mode_state: () => sensing, sensor_mode_calibrate_take: () => { const r = request; request = null; return r; } } });
  await p.settle();
  assert.ok(p.visible("page-settings"));
  assert.ok(!p.visible("sm-editor"));
  sensing = SENSING;
  await p.advance(1000);
  assert.ok(p.visible("sm-editor"));
  assert.ok(p.text("sm-hint").includes("(1080 × 1920)"));
});

test("the picture loop pauses while another section is shown", async () => {
  const p = open({ query: "?page=settings", answers: { sensor_mode_state: () => SENSING } });
  await p.settle();
  p.click("sm-picture-toggle");
  await p.advance(300);
  const before = p.named("sensor_mode_picture").length;
  assert.ok(before >= 3, JSON.stringify(p.calls.map((c) => c.cmd)));
  p.doc.querySelector("nav button[data-page=about]").click();
  await p.advance(500);
  assert.equal(p.named("sensor_mode_picture").length, before);
  p.doc.querySelector("nav button[data-page=settings]").click();
  await p.advance(300);
  assert.ok(p.named("sensor_mode_picture").length > before);
});

test("saving twice quickly sends one save; a failure keeps the edit", async () => {
  let finish;
  const p = open({ query: "?page=settings", answers: { sensor_mode_state: () => SENSING,
    sensor_mode_calibrate_save: () => new Promise((resolve, reject) => { finish = { resolve, reject }; }) } });
  await p.settle();
  p.$("sm-links").querySelector("[data-adjust]").click();
  p.click("sm-save");
  p.click("sm-save");
  await p.settle();
  assert.equal(p.named("sensor_mode_calibrate_save").length, 1);
  assert.equal(p.text("sm-editor-error"), "Saving…");
  assert.equal(p.named("sensor_mode_calibrate_save")[0].args.target, "lobby");
  finish.reject("The player is not running.");
  await p.settle();
  assert.equal(p.text("sm-editor-error"), "The player is not running.");
  assert.ok(p.visible("sm-editor"));
  assert.ok(!p.$("sm-save").disabled);
  p.click("sm-save");
  await p.settle();
  finish.resolve({ area: { corners: [{ x: 0, y: 0 }, { x: 1, y: 0 }, { x: 1, y: 1 }, { x: 0, y: 1 }] } });
  await p.settle();
  assert.ok(!p.visible("sm-editor"));
  assert.equal(p.text("sm-editor-error"), "");
});

test("dragging the editor: the area stops at the picture's edge unchanged, a far press does nothing, corners clamp", async () => {
  const saved = [];
  const p = open({ query: "?page=settings", answers: { sensor_mode_state: () => SENSING,
    sensor_mode_calibrate_save: (a) => { saved.push(a.corners); return {}; } } });
  await p.settle();
  const canvas = p.$("sm-canvas");
  canvas.getBoundingClientRect = () => ({ left: 0, top: 0, width: 400, height: 200, right: 400, bottom: 200 });
  const pointer = (type, x, y) => canvas.dispatchEvent(new p.w.MouseEvent(type, { clientX: x, clientY: y, bubbles: true }));
  const save = async () => { p.click("sm-save"); await p.settle(); return saved[saved.length - 1]; };
  const near = (got, want) => got.forEach((c, i) => {
    assert.ok(Math.abs(c.x - want[i][0]) < 1e-9 && Math.abs(c.y - want[i][1]) < 1e-9, JSON.stringify(got));
  });
  const adjust = async () => { p.$("sm-links").querySelector("[data-adjust]").click(); await p.settle(); };

  // A press 20 px or more from every corner and outside the area does nothing.
  await adjust();
  pointer("pointerdown", 10, 100);
  pointer("pointermove", 200, 150);
  pointer("pointerup", 200, 150);
  near(await save(), [[0.1, 0.1], [0.9, 0.1], [0.9, 0.9], [0.1, 0.9]]);

  // The whole area dragged far to the right stops when its right side reaches the edge.
  await adjust();
  pointer("pointerdown", 200, 100);
  pointer("pointermove", 400, 100);
  pointer("pointerup", 400, 100);
  near(await save(), [[0.2, 0.1], [1, 0.1], [1, 0.9], [0.2, 0.9]]);

  // The saved area is the one edited next; a corner follows the pointer, clamped to the picture.
  await adjust();
  pointer("pointerdown", 82, 22);
  pointer("pointermove", -50, -30);
  pointer("pointerup", -50, -30);
  near(await save(), [[0, 0], [1, 0.1], [1, 0.9], [0.2, 0.9]]);
});

test("an area with three corners is edited as the whole picture", async () => {
  const saved = [];
  const three = { ...SENSING, areas: [{ ...SENSING.areas[0], area: { corners: SENSING.areas[0].area.corners.slice(0, 3) } }] };
  const p = open({ query: "?page=settings", answers: { sensor_mode_state: () => three,
    sensor_mode_calibrate_save: (a) => { saved.push(a.corners); return {}; } } });
  await p.settle();
  p.$("sm-links").querySelector("[data-adjust]").click();
  await p.settle();
  p.click("sm-save");
  await p.settle();
  assert.deepEqual(saved, [[{ x: 0, y: 0 }, { x: 1, y: 0 }, { x: 1, y: 1 }, { x: 0, y: 1 }]]);
});
