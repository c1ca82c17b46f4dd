// The zones page's script in a simulated document: frames made, moved and
// removed, messages routed by zone, the links it accepts and the gain it hands on.
'use strict';
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { JSDOM, VirtualConsole } = require('jsdom');

const PAGE = fs.readFileSync(path.join(__dirname, '..', 'host', 'zones.html'), 'utf8');
const BASE = 'http://player.local/host/zones.html';

// A page with a recording bridge; `events` is what the page sent with bx_zone.
function open(opts = {}) {
  const sent = [];
  const warnings = [];
  const vc = new VirtualConsole();
  vc.on('warn', (m) => warnings.push(String(m)));
  vc.on('error', (m) => warnings.push(String(m)));
  let deliverNative = null;
  const dom = new JSDOM(PAGE, {
    url: opts.url || BASE,
    runScripts: 'dangerously',
    pretendToBeVisual: true,
    virtualConsole: vc,
    beforeParse(window) {
      if (opts.noBridge) return;
      window.__bxBridge = {
        invoke(cmd, args) { sent.push({ cmd, args: JSON.parse(JSON.stringify(args)) }); return Promise.resolve(null); },
        listen(event, cb) { assert.strictEqual(event, 'bx:zones'); deliverNative = (p) => cb({ event, payload: p }); return Promise.resolve(() => {}); },
      };
    },
  });
  const w = dom.window;
  return {
    dom, w, sent, warnings,
    native: (env) => deliverNative(env),
    frames: () => Array.from(w.document.querySelectorAll('iframe')),
    zones: () => w.__bxZones,
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
const wait = (ms) => new Promise((r) => setTimeout(r, ms));

function layout(views, extra = {}) {
  return Object.assign({ views, renderer: '/r/index.html', at: 0, offset_ms: 0,
    canvas: { w: 1920, h: 1080 }, fit: 'contain', panel: null, background: null }, extra);
}
const view = (zone, x, y, w, h) => ({ zone, rect: { x, y, w, h }, audio: false });

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test('the page says it loaded once the bridge listens', async () => {
  const p = open();
  await tick();
  assert.deepStrictEqual(p.sent, [{ cmd: 'bx_zone', args: { msg: { t: 'loaded' } } }]);
});

test('a past layout cuts in at once: frames made, placed, stacked and shown', async () => {
  const p = open();
  await tick();
  p.native({ t: 'layout', layout: layout([view('a', 0, 0, 960, 1080), view('b', 960, 0, 960, 1080)], { background: '#102030' }) });
  const f = p.frames();
  assert.strictEqual(f.length, 2);
  assert.strictEqual(f[0].getAttribute('data-src'), '/r/index.html?zone=a');
  assert.strictEqual(f[0].getAttribute('sandbox'), 'allow-scripts allow-same-origin allow-forms');
  assert.strictEqual(f[0].getAttribute('allow'), 'autoplay; fullscreen');
  assert.ok(f[1].classList.contains('on'));
  assert.strictEqual(f[1].style.left, '960px');
  assert.strictEqual(f[1].style.width, '960px');
  assert.strictEqual(f[1].style.zIndex, '2');
  const canvas = p.w.document.getElementById('canvas');
  assert.strictEqual(canvas.className, 'on');
  assert.strictEqual(canvas.style.width, '1920px');
  assert.ok(/102030|16, 32, 48/.test(canvas.style.background), canvas.style.background);
});

test('a future layout waits hidden, then cuts in', async () => {
  const p = open();
  await tick();
  p.native({ t: 'layout', layout: layout([view('a', 0, 0, 10, 10)], { at: Date.now() + 1000 + 300, offset_ms: 1000 }) });
  assert.strictEqual(p.frames().length, 1);
  assert.ok(!p.frames()[0].classList.contains('on'));
  await wait(450);
  assert.ok(p.frames()[0].classList.contains('on'));
});

test('zone ids are encoded; a renderer with a query gets "&"', async () => {
  const p = open();
  await tick();
  p.native({ t: 'layout', layout: layout([view('a b&c', 0, 0, 10, 10)], { renderer: '/r/index.html?x=1' }) });
  assert.strictEqual(p.frames()[0].getAttribute('data-src'), '/r/index.html?x=1&zone=a%20b%26c');
});

test('the same layout keeps its frames, moves and restacks them; a gone zone is removed', async () => {
  const p = open();
  await tick();
  p.native({ t: 'layout', layout: layout([view('a', 0, 0, 10, 10), view('b', 10, 0, 10, 10)]) });
  const [a, b] = p.frames();
  p.native({ t: 'layout', layout: layout([view('b', 0, 0, 20, 20), view('a', 50, 0, 10, 10)]) });
  assert.deepStrictEqual(p.frames(), [a, b]);
  assert.strictEqual(b.style.zIndex, '1');
  assert.strictEqual(a.style.zIndex, '2');
  assert.strictEqual(a.style.left, '50px');
  p.native({ t: 'layout', layout: layout([view('b', 0, 0, 20, 20)]) });
  assert.deepStrictEqual(p.frames(), [b]);
  p.native({ t: 'layout', layout: layout([]) });
  assert.deepStrictEqual(p.frames(), []);
  assert.strictEqual(p.w.document.getElementById('canvas').className, '');
});

test('a renderer of another origin makes no frame', async () => {
  const p = open();
  await tick();
  p.native({ t: 'layout', layout: layout([view('a', 0, 0, 10, 10)], { renderer: 'https://elsewhere.example/r.html' }) });
  assert.strictEqual(p.frames().length, 0);
  assert.ok(p.warnings.some((m) => m.includes('[zones] a renderer of another origin is refused')));
});

test('messages are routed by zone; null reaches every frame', async () => {
  const p = open();
  await tick();
  p.native({ t: 'layout', layout: layout([view('a', 0, 0, 10, 10), view('b', 10, 0, 10, 10)]) });
  const got = { a: [], b: [] };
  const [fa, fb] = p.frames();
  fa.contentWindow.postMessage = (m, o) => got.a.push([m, o]);
  fb.contentWindow.postMessage = (m, o) => got.b.push([m, o]);
  p.native({ t: 'msg', zone: 'a', msg: { type: 'play', n: 1 } });
  p.native({ t: 'msg', zone: null, msg: { type: 'clock' } });
  p.native({ t: 'msg', zone: 'zz', msg: { type: 'lost' } });
  p.native([1, 2]);
  p.native({ t: 'other' });
  assert.deepStrictEqual(got.a.map((x) => x[0].type), ['play', 'clock']);
  assert.deepStrictEqual(got.b.map((x) => x[0].type), ['clock']);
  assert.strictEqual(got.a[0][1], '/');
});

test('frames are relayed with their zone only from the page origin', async () => {
  const p = open();
  await tick();
  p.native({ t: 'layout', layout: layout([view('a', 0, 0, 10, 10)]) });
  const frame = p.frames()[0];
  const post = (origin, source, data) =>
    p.w.dispatchEvent(new p.w.MessageEvent('message', { data, origin, source }));
  p.sent.length = 0;
  post('http://player.local', frame.contentWindow, { type: 'ready' });
  post('http://elsewhere.example', frame.contentWindow, { type: 'ready', bad: 1 });
  post('http://player.local', p.w, { type: 'from-self' });
  assert.deepStrictEqual(p.sent.map((s) => s.args.msg), [{ t: 'msg', zone: 'a', msg: { type: 'ready' } }]);
});

test('a panel turned 90 degrees fits its height to the window width', async () => {
  const p = open();
  await tick();
  Object.defineProperty(p.w, 'innerWidth', { value: 1080, configurable: true });
  Object.defineProperty(p.w, 'innerHeight', { value: 1920, configurable: true });
  p.native({ t: 'layout', layout: layout([view('a', 0, 0, 10, 10)], {
    canvas: { w: 3840, h: 1080 }, panel: { x: 1920, y: 0, w: 1920, h: 1080, rotation: 90 } }) });
  const t = p.w.document.getElementById('canvas').style.transform;
  assert.ok(t.startsWith('translate(540px, 960px) rotate(90deg) scale(1)') ||
            t.startsWith('translate(540px,960px) rotate(90deg) scale(1)'), t);
  assert.ok(/translate\(-2880px, ?-540px\)$/.test(t), t);
});

test('fits: contain, cover and stretch centre the canvas', async () => {
  for (const [fit, want] of [['contain', 'scale(0.5,0.5)'], ['cover', 'scale(1,1)'], ['stretch', 'scale(0.5,1)']]) {
    const p = open();
    await tick();
    Object.defineProperty(p.w, 'innerWidth', { value: 960, configurable: true });
    Object.defineProperty(p.w, 'innerHeight', { value: 1080, configurable: true });
    p.native({ t: 'layout', layout: layout([view('a', 0, 0, 10, 10)], { fit }) });
    const t = p.w.document.getElementById('canvas').style.transform.replace(/ /g, '');
    assert.ok(t.endsWith(want), fit + ': ' + t);
  }
});

test('a ws link only to this machine; no link means no frames', async () => {
  for (const ws of ['ws://example.com:80/x', 'wss://127.0.0.1/x', 'ws://127.0.0.1.evil/x']) {
    const p = open({ noBridge: true, url: BASE + '?ws=' + encodeURIComponent(ws) });
    await tick();
    assert.strictEqual(p.frames().length, 0);
    assert.strictEqual(p.sent.length, 0);
  }
});

test('a port handed over before any frame becomes the link', async () => {
  const p = open({ noBridge: true });
  // The simulated document has no message channels: a port of our own.
  const got = [];
  const port = { postMessage: (text) => got.push(JSON.parse(text)), onmessage: null };
  p.w.dispatchEvent(new p.w.MessageEvent('message', { data: 'bx-zones-port', ports: [port] }));
  assert.deepStrictEqual(got, [{ t: 'loaded' }]);
  port.onmessage({ data: JSON.stringify({ t: 'layout', layout: layout([view('a', 0, 0, 10, 10)]) }) });
  port.onmessage({ data: 'not json' });
  assert.strictEqual(p.frames().length, 1);
  // A later hand-over (a frame exists now) is ignored.
  const late = { postMessage: (text) => got.push('late'), onmessage: null };
  p.w.dispatchEvent(new p.w.MessageEvent('message', { data: 'bx-zones-port', ports: [late] }));
  assert.strictEqual(late.onmessage, null);
  assert.deepStrictEqual(got, [{ t: 'loaded' }]);
});

test('the master gain reaches the media of every frame', async () => {
  const p = open();
  await tick();
  p.native({ t: 'layout', layout: layout([view('a', 0, 0, 10, 10)]) });
  const fw = p.frames()[0].contentWindow;
  const media = fw.document.createElement('audio');
  if (!fw.document.documentElement) fw.document.appendChild(fw.document.createElement('html'));
  fw.document.documentElement.appendChild(media);
  p.w.__bxMasterGain = 0.25;
  assert.strictEqual(fw.__bxMasterGain, 0.25);
  assert.strictEqual(media.volume, 0.25);
  p.w.__bxMasterGain = 0.5;
  assert.strictEqual(media.volume, 0.5);
});

(async () => {
  let failed = 0;
  for (const t of tests) {
    try { await t.fn(); console.log('ok   ' + t.name); }
    catch (e) { failed++; console.log('FAIL ' + t.name + '\n' + (e && e.stack)); }
  }
  console.log(failed ? failed + ' failed' : 'all ' + tests.length + ' passed');
  process.exit(failed ? 1 : 0);
})();
