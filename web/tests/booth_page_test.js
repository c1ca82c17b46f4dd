// The booth page's logic in a simulated document: the link it picks, states,
// picture frames and their late decodes, pointer messages, flash levels and
// what a frame paints, over a recording canvas and a fake WebSocket.
'use strict';
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { JSDOM, VirtualConsole } = require('jsdom');

const PAGE = fs.readFileSync(path.join(__dirname, '..', 'host', 'booth.html'), 'utf8');
const WS = 'ws://127.0.0.1:4100/abc/';
const BASE = 'http://bx-asset.localhost/host/booth.html?ws=' + WS;

// A 2D context that records what is painted.
function recordingContext(log) {
  const ctx = {
    globalAlpha: 1, fillStyle: '#000', strokeStyle: '#000', font: '', lineWidth: 1,
    shadowColor: '', shadowBlur: 0, shadowOffsetY: 0, textAlign: 'start', textBaseline: 'alphabetic', lineCap: 'butt',
    measureText: (s) => ({ width: String(s).length * 10 }),
  };
  const stack = [];
  for (const name of ['clearRect', 'fillRect', 'fillText', 'drawImage', 'beginPath', 'moveTo', 'lineTo', 'arcTo',
    'closePath', 'fill', 'stroke', 'rect', 'clip', 'arc', 'ellipse', 'quadraticCurveTo', 'setLineDash',
    'translate', 'scale']) {
    ctx[name] = (...args) => log.push({ op: name, args, alpha: ctx.globalAlpha, fill: ctx.fillStyle, font: ctx.font });
  }
  ctx.save = () => stack.push({ globalAlpha: ctx.globalAlpha, fillStyle: ctx.fillStyle });
  ctx.restore = () => Object.assign(ctx, stack.pop() || {});
  return ctx;
}

function open(opts = {}) {
  const errors = [];
  const vc = new VirtualConsole();
  vc.on('error', (...m) => errors.push(m.map(String).join(' ')));
  const paints = [];
  const sockets = [];
  const decodes = [];
  const invokes = [];
  let frames = [];
  const dom = new JSDOM(PAGE, {
    url: opts.url || BASE,
    runScripts: 'dangerously',
    pretendToBeVisual: true,
    virtualConsole: vc,
    beforeParse(w) {
      w.HTMLCanvasElement.prototype.getContext = () => recordingContext(paints);
      w.requestAnimationFrame = (cb) => { frames.push(cb); return frames.length; };
      // Each picture element's decoding waits for the test to end it.
      w.HTMLImageElement.prototype.decode = function () {
        return new Promise((resolve, reject) => decodes.push({ image: this, resolve, reject }));
      };
      w.WebSocket = class {
        constructor(url) { this.url = url; this.readyState = 1; this.sent = []; sockets.push(this); }
        send(m) { this.sent.push(m); }
      };
      if (opts.bridge) {
        w.__bxBridge = {
          invoke(cmd, args) { invokes.push({ cmd, args: JSON.parse(JSON.stringify(args)) }); return opts.bridge.invoke ? opts.bridge.invoke(cmd) : Promise.resolve(null); },
          listen(event, cb) { invokes.push({ cmd: 'listen', args: { event } }); opts.bridge.deliver = cb; return Promise.resolve(() => {}); },
          channel(cb) { opts.bridge.picture = cb; return { __bxChannel: 7 }; },
        };
      }
      w.innerWidth = opts.width || 800;
      w.innerHeight = opts.height || 600;
    },
  });
  const w = dom.window;
  const page = {
    dom, w, errors, paints, sockets, decodes, invokes,
    booth: () => w.__bxBooth,
    state: () => w.__bxBooth.state,
    // Runs the requested animation frames once.
    frame() { const f = frames; frames = []; paints.length = 0; f.forEach((cb) => cb(0)); return f.length; },
    pending: () => frames.length,
    send(m) { sockets[0].onmessage({ data: typeof m === 'string' ? m : JSON.stringify(m) }); },
    picture(kind, seq, body) {
      const bytes = new Uint8Array(5 + body.length);
      bytes[0] = kind; bytes[1] = (seq >>> 24) & 255; bytes[2] = (seq >>> 16) & 255; bytes[3] = (seq >>> 8) & 255; bytes[4] = seq & 255;
      for (let i = 0; i < body.length; i++) bytes[5 + i] = body.charCodeAt(i);
      sockets[0].onmessage({ data: bytes.buffer });
    },
  };
  return page;
}

const tick = () => new Promise((r) => setTimeout(r, 0));
// A released picture has lost its source.
const released = (image) => !image.hasAttribute('src');
const draw = (extra = {}) => Object.assign({ t: 'booth_draw', phase: 'preview', show: true,
  rect: { x: 0, y: 0, w: 1, h: 1 } }, extra);

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test('without a bridge the page takes its ws link; a bad ws address gives no link', async () => {
  const p = open();
  assert.strictEqual(p.booth().link, 'ws');
  assert.strictEqual(p.sockets.length, 1);
  assert.strictEqual(p.sockets[0].url, WS);
  assert.strictEqual(p.sockets[0].binaryType, 'arraybuffer');
  for (const bad of ['ws://example.com:1/x/', 'wss://127.0.0.1:1/x/', 'ws://127.0.0.1.evil.net/x/', 'ws://localhost:/x/', 'ws://127.0.0.1:5']) {
    const q = open({ url: 'http://bx-asset.localhost/host/booth.html?ws=' + encodeURIComponent(bad) });
    assert.strictEqual(q.booth().link, 'none', bad);
    assert.strictEqual(q.sockets.length, 0, bad);
  }
  const local = open({ url: 'http://bx-asset.localhost/host/booth.html?ws=ws://localhost/x/' });
  assert.strictEqual(local.booth().link, 'ws');
});

test('with a bridge the page listens, then attaches its channel and sends pointers as commands', async () => {
  const bridge = {};
  const p = open({ bridge });
  assert.strictEqual(p.booth().link, 'bridge');
  assert.strictEqual(p.sockets.length, 0);
  await tick(); await tick();
  assert.deepStrictEqual(p.invokes.map((c) => c.cmd), ['listen', 'bx_booth_attach']);
  assert.deepStrictEqual(p.invokes[1].args, { channel: { __bxChannel: 7 } });
  bridge.deliver({ event: 'bx:booth', payload: { t: 'state', draw: draw(), box: { x: 0.5, y: 0, w: 0.5, h: 1 } } });
  assert.strictEqual(p.state().draw.t, 'booth_draw');
  const canvas = p.w.document.querySelector('canvas');
  canvas.dispatchEvent(new p.w.MouseEvent('pointerdown', { clientX: 400, clientY: 300 }));
  assert.deepStrictEqual(p.invokes[2], { cmd: 'bx_booth_pointer', args: { msg: { t: 'pointer', kind: 'down', x: 0.75, y: 0.5 } } });
});

test('attached, the page tells the shell once its placed view has painted a frame, by either link', async () => {
  for (const through of ['bridge', 'ws']) {
    const bridge = {};
    const p = open(through === 'bridge' ? { bridge } : {});
    await tick(); await tick();
    if (through === 'ws') p.sockets[0].onopen();
    const told = () => (through === 'bridge'
      ? p.invokes.filter((c) => c.cmd === 'bx_booth_pointer').map((c) => c.args.msg)
      : p.sockets[0].sent.map((m) => JSON.parse(m))).filter((m) => m.t === 'painting');
    assert.strictEqual(told().length, 0, through + ': not before a frame');
    p.frame();
    assert.strictEqual(told().length, 0, through + ': the first frame after the attach is not painted yet');
    p.frame();
    await tick();
    assert.deepStrictEqual(told(), [{ t: 'painting' }], through);
    p.frame(); p.frame();
    await tick();
    assert.strictEqual(told().length, 1, through + ': once');
  }
});

test('a failing attach is written to the console as a link failure', async () => {
  const p = open({ bridge: { invoke: () => Promise.reject(new Error('refused')) } });
  await tick(); await tick(); await tick();
  assert.ok(p.errors.some((e) => e.includes('[booth] link')), p.errors.join('|'));
});

test('a draw that is not booth_draw counts as null and drops logo, preview and still', async () => {
  const p = open();
  p.send({ t: 'state', draw: draw({ phase: 'preview' }), box: null });
  p.picture(3, 1, 'L');
  p.picture(1, 1, 'P');
  const logo = p.decodes[0].image, preview = p.decodes[1].image;
  p.decodes[0].resolve();
  p.decodes[1].resolve();
  await tick();
  assert.strictEqual(p.state().pics[3].bitmap, logo);
  assert.strictEqual(p.state().pics[1].bitmap, preview);
  p.send({ t: 'state', draw: { phase: 'preview', show: true }, box: null });
  assert.strictEqual(p.state().draw, null);
  assert.deepStrictEqual([p.state().pics[1], p.state().pics[2], p.state().pics[3]], [null, null, null]);
  assert.ok(released(logo) && released(preview), 'pictures are released');
  // Not a state message at all: ignored.
  p.send({ t: 'other', draw: draw() });
  p.send('{broken');
  assert.strictEqual(p.state().draw, null);
});

test('a box with w 0 or not finite means the whole window', async () => {
  const p = open();
  p.send({ t: 'state', draw: draw(), box: { x: 0.5, y: 0, w: 0.5, h: 1 } });
  assert.deepStrictEqual({ ...p.state().box }, { x: 0.5, y: 0, w: 0.5, h: 1 });
  p.send({ t: 'state', draw: draw(), box: { x: 0.5, y: 0, w: 0, h: 1 } });
  assert.deepStrictEqual({ ...p.state().box }, { x: 0, y: 0, w: 1, h: 1 });
  p.send({ t: 'state', draw: draw(), box: { x: null, y: 0, w: 1, h: 1 } });
  assert.deepStrictEqual({ ...p.state().box }, { x: 0, y: 0, w: 1, h: 1 });
});

test('a 5-byte kind-2 frame drops the still at once; a still of a lower sequence is discarded', async () => {
  const p = open();
  p.send({ t: 'state', draw: draw({ phase: 'shot', still: { seq: 9 } }), box: null });
  p.picture(2, 9, 'S9');
  const nine = p.decodes[0].image;
  p.decodes[0].resolve();
  await tick();
  assert.strictEqual(p.state().pics[2].seq, 9);
  p.picture(2, 7, 'S7');
  const seven = p.decodes[1].image;
  p.decodes[1].resolve();
  await tick();
  assert.strictEqual(p.state().pics[2].bitmap, nine, 'seq 7 after 9 is discarded');
  assert.ok(released(seven));
  assert.ok(!released(nine));
  p.picture(2, 0, '');
  assert.strictEqual(p.decodes.length, 2, 'an empty frame is not decoded');
  assert.strictEqual(p.state().pics[2], null);
  assert.ok(released(nine));
  // Frames too short or of another kind are ignored.
  p.picture(4, 1, 'X');
  p.sockets[0].onmessage({ data: new Uint8Array([2, 0, 0]).buffer });
  assert.strictEqual(p.decodes.length, 2);
});

test('a lower preview replaces the held one; a preview decoded after the live phase is discarded', async () => {
  const p = open();
  p.send({ t: 'state', draw: draw({ phase: 'countdown' }), box: null });
  p.picture(1, 5, 'A');
  const a = p.decodes[0].image;
  p.decodes[0].resolve();
  await tick();
  p.picture(1, 4, 'B');
  const b = p.decodes[1].image;
  p.decodes[1].resolve();
  await tick();
  assert.strictEqual(p.state().pics[1].bitmap, b);
  assert.ok(released(a) && !released(b), 'the replaced preview is released');
  p.picture(1, 6, 'C');
  const late = p.decodes[2].image;
  p.send({ t: 'state', draw: draw({ phase: 'shot' }), box: null });
  p.decodes[2].resolve();
  await tick();
  assert.strictEqual(p.state().pics[1], null);
  assert.ok(released(late));
  // An undecodable picture is ignored.
  p.send({ t: 'state', draw: draw({ phase: 'preview' }), box: null });
  p.picture(1, 7, 'D');
  p.decodes[3].reject(new Error('bad jpeg'));
  await tick();
  assert.strictEqual(p.state().pics[1], null);
});

test('a picture reaches its decoding whole, as a JPEG data address, also from a view into a larger buffer', async () => {
  const p = open();
  p.send({ t: 'state', draw: draw(), box: null });
  // Longer than one base64 slice, every byte value, and an odd tail.
  const sizes = [1, 2, 3, 0x8000, 0x8000 * 2 + 7];
  for (const n of sizes) {
    let body = '';
    for (let i = 0; i < n; i++) body += String.fromCharCode((i * 7 + 3) & 255);
    p.picture(1, n, body);
    const want = 'data:image/jpeg;base64,' + Buffer.from(body, 'latin1').toString('base64');
    assert.strictEqual(p.decodes[p.decodes.length - 1].image.getAttribute('src'), want, String(n));
  }
  // A typed array over part of a buffer: only its own bytes count.
  const whole = new Uint8Array([9, 9, 1, 0, 0, 0, 2, 0xff, 0xd8, 0xff, 9]);
  p.sockets[0].onmessage({ data: whole.subarray(2, 10) });
  assert.strictEqual(p.decodes[p.decodes.length - 1].image.getAttribute('src'), 'data:image/jpeg;base64,/9j/');
  p.decodes[p.decodes.length - 1].resolve();
  await tick();
  assert.strictEqual(p.state().pics[1].seq, 2);
});

test('pointer messages: nothing without a button, fractions of the player window with one', async () => {
  const p = open({ width: 800, height: 600 });
  p.send({ t: 'state', draw: draw(), box: { x: 0.5, y: 0, w: 0.5, h: 1 } });
  const canvas = p.w.document.querySelector('canvas');
  const ev = (type, x, y) => canvas.dispatchEvent(new p.w.MouseEvent(type, { clientX: x, clientY: y }));
  ev('pointermove', 400, 300);
  ev('pointerup', 400, 300);
  assert.deepStrictEqual(p.sockets[0].sent, []);
  ev('pointerdown', 400, 300);
  ev('pointermove', 0, 0);
  ev('pointercancel', 800, 600);
  ev('pointermove', 10, 10);
  const sent = p.sockets[0].sent.map((m) => JSON.parse(m));
  assert.deepStrictEqual(sent, [
    { t: 'pointer', kind: 'down', x: 0.75, y: 0.5 },
    { t: 'pointer', kind: 'move', x: 0.5, y: 0 },
    { t: 'pointer', kind: 'cancel', x: 1, y: 1 },
  ]);
  // A closed socket sends nothing.
  p.sockets[0].readyState = 3;
  ev('pointerdown', 1, 1);
  assert.strictEqual(p.sockets[0].sent.length, 3);
  const menu = new p.w.MouseEvent('contextmenu', { cancelable: true, bubbles: true });
  p.w.document.body.dispatchEvent(menu);
  assert.ok(menu.defaultPrevented);
});

test('flash levels are sampled and interpolated', () => {
  const p = open();
  const level = p.booth().level;
  const f = { at: 1000, from_ms: 0, step_ms: 100, levels: [0, 1, 0] };
  assert.strictEqual(level(f, 1050), 0.5);
  assert.strictEqual(level(f, 1100), 1);
  assert.strictEqual(level(f, 1200), 0);
  assert.strictEqual(level(f, 1201), 0);
  assert.strictEqual(level(f, 999), 0);
  assert.strictEqual(level({ at: 0, from_ms: 50, step_ms: 100, levels: [0.2, 0.6] }, 100), 0.4);
  assert.strictEqual(level({ at: 0, from_ms: 0, step_ms: 100, levels: [0.7] }, 0), 0.7);
  assert.strictEqual(level({ at: 0, from_ms: 0, step_ms: 100, levels: [] }, 0), 0);
  assert.strictEqual(level({ at: 0, from_ms: 0, step_ms: 0, levels: [1, 1] }, 10), 0);
});

test('a frame paints the flash only above 0.001, test over flash, and keeps animating', () => {
  const p = open();
  const now = Date.now();
  const flat = (strength, color) => ({ at: now - 100000, from_ms: 0, step_ms: 1000000, levels: [1, 1], strength, color });
  p.send({ t: 'state', draw: { t: 'booth_draw', phase: 'idle', flash: flat(0.001, 'red') }, box: null });
  assert.strictEqual(p.frame(), 1);
  assert.ok(!p.paints.some((c) => c.op === 'fillRect' && c.fill === 'red'), 'exactly 0.001 paints nothing');
  assert.strictEqual(p.pending(), 1, 'a flash keeps the frames coming');
  p.send({ t: 'state', draw: { t: 'booth_draw', phase: 'idle', flash: flat(0.5, 'red'), test: flat(2, 'blue') }, box: null });
  p.frame();
  const fills = p.paints.filter((c) => c.op === 'fillRect');
  assert.deepStrictEqual(fills.map((c) => [c.fill, c.alpha]), [['red', 0.5], ['blue', 1]]);
  assert.deepStrictEqual(fills[0].args, [0, 0, 800, 600]);
  // Nothing to animate: drawing stops.
  p.send({ t: 'state', draw: null, box: null });
  p.frame();
  assert.strictEqual(p.pending(), 0);
});

test('the print card keeps 88:107 in the booth box, mapped through the page box', () => {
  const p = open({ width: 400, height: 800 });
  // The page covers the right half of the player window; the card's box is the right half too.
  p.send({ t: 'state', draw: draw({ rect: { x: 0.5, y: 0, w: 0.5, h: 1 }, phase: 'opening', words: { opening: 'Hello' } }),
    box: { x: 0.5, y: 0, w: 0.5, h: 1 } });
  p.frame();
  const photo = p.paints.find((c) => c.op === 'fillRect' && c.fill === '#1c1c1c');
  assert.ok(photo, 'the photo area is painted');
  const [x, y, w, h] = photo.args;
  // The card is as wide as the box (400), so 400 x 486.36; the photo is 79/88 of its width and 79/107 of its height.
  assert.ok(Math.abs(w - 400 * 79 / 88) < 1e-6, String(w));
  assert.ok(Math.abs(h - (400 * 107 / 88) * 79 / 107) < 1e-6, String(h));
  assert.ok(Math.abs(x - 400 * 4.5 / 88) < 1e-6);
  assert.ok(Math.abs(y - ((800 - 400 * 107 / 88) / 2 + (400 * 107 / 88) * 6 / 107)) < 1e-6);
  const hello = p.paints.find((c) => c.op === 'fillText' && c.args[0] === 'Hello');
  assert.ok(hello && / 500 |^500 /.test(hello.font + ' '), hello && hello.font);
});

test('the countdown badge shows the digit; the chip shows while faces are not right', () => {
  const p = open({ width: 880, height: 1070 });
  p.send({ t: 'state', draw: draw({ phase: 'preview', digit: 3, ring: 0.25, faces: 2, faces_ok: false,
    words: { everyone: 'Everyone in!' } }), box: null });
  p.frame();
  const texts = p.paints.filter((c) => c.op === 'fillText').map((c) => String(c.args[0]));
  assert.ok(texts.includes('3'), texts.join(','));
  assert.ok(texts.includes('Everyone in!'), texts.join(','));
  const arcs = p.paints.filter((c) => c.op === 'arc');
  const ring = arcs[arcs.length - 1].args;
  assert.ok(Math.abs(ring[4] - ring[3] - 0.75 * 2 * Math.PI) < 1e-9, 'the ring shows the rest of the count');
  p.send({ t: 'state', draw: draw({ phase: 'preview', digit: null, faces: 2, faces_ok: true, words: { everyone: 'Everyone in!' } }), box: null });
  p.frame();
  const none = p.paints.filter((c) => c.op === 'fillText').map((c) => String(c.args[0]));
  assert.ok(!none.includes('Everyone in!') && !none.includes('null'), none.join(','));
});

test('a closed socket reloads the page after 2000 ms', async () => {
  const p = open();
  const realSetTimeout = p.w.setTimeout;
  const timers = [];
  p.w.setTimeout = (fn, ms) => { timers.push(ms); return 0; };
  p.sockets[0].onclose({});
  p.w.setTimeout = realSetTimeout;
  assert.deepStrictEqual(timers, [2000]);
});

(async () => {
  let failed = 0;
  for (const t of tests) {
    try {
      await t.fn();
      console.log('ok - ' + t.name);
    } catch (e) {
      failed += 1;
      console.log('not ok - ' + t.name + '\n' + (e && e.stack));
    }
  }
  process.exit(failed ? 1 : 0);
})();
