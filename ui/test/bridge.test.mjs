import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage } from './harness.mjs';

let browser;
let page;

before(async () => {
  browser = await launch();
  page = await openPage(browser, `<!doctype html><script type="module">
    import * as bridge from '/assets/bridge.js';
    window.bridge = bridge;
  </script>`);
  await page.waitForFunction(() => window.bridge);
});

after(async () => {
  await browser?.close();
});

test('invoke posts one message per call and settles each promise once', async () => {
  const result = await page.evaluate(async () => {
    window.__posted.length = 0;
    const a = window.bridge.invoke('connect_to', { target: '123 456', technician: 'Técnico', viewOnly: false });
    const b = window.bridge.invoke('respond_request', { accepted: true });
    const c = window.bridge.invoke('end_session');
    const [pa, pb, pc] = window.__posted;
    window.__veltrok_bridge.settle(pa.id, true, null);
    window.__veltrok_bridge.settle(pb.id, false, 'nenhum pedido');
    window.__veltrok_bridge.settle(pb.id, true, null); // a second answer is ignored
    window.__veltrok_bridge.settle(9999, true, null);  // unknown ids are ignored
    window.__veltrok_bridge.settle(pc.id, true, null);
    const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    return { posted: [pa, pb, pc], a: await outcome(a), b: await outcome(b), c: await outcome(c) };
  });
  assert.deepEqual(result.posted.map((m) => [m.kind, m.cmd, m.args]), [
    ['invoke', 'connect_to', { target: '123 456', technician: 'Técnico', viewOnly: false }],
    ['invoke', 'respond_request', { accepted: true }],
    ['invoke', 'end_session', {}],
  ]);
  assert.equal(new Set(result.posted.map((m) => m.id)).size, 3);
  assert.deepEqual(result.a, { ok: null });
  assert.deepEqual(result.b, { err: 'nenhum pedido' });
  assert.deepEqual(result.c, { ok: null });
});

test('events reach every listener for their name, and only those', async () => {
  const seen = await page.evaluate(async () => {
    const log = [];
    await window.bridge.listen('agent://status', (e) => log.push(['one', e.event, e.payload]));
    await window.bridge.listen('agent://status', () => { throw new Error('a broken listener'); });
    const off = await window.bridge.listen('agent://status', (e) => log.push(['two', e.payload]));
    await window.bridge.listen('agent://welcome', (e) => log.push(['welcome', e.payload.veltrokId]));
    window.__veltrok_bridge.emit('agent://status', 'Conexão encerrada. Reconectando...');
    off();
    window.__veltrok_bridge.emit('agent://status', 'depois');
    window.__veltrok_bridge.emit('agent://welcome', { veltrokId: '123456789' });
    window.__veltrok_bridge.emit('console://frame', { width: 1 });
    return log;
  });
  assert.deepEqual(seen, [
    ['one', 'agent://status', 'Conexão encerrada. Reconectando...'],
    ['two', 'Conexão encerrada. Reconectando...'],
    ['one', 'agent://status', 'depois'],
    ['welcome', '123456789'],
  ]);
});

test('a failure to post rejects the call instead of leaving it pending', async () => {
  const outcome = await page.evaluate(async () => {
    const saved = window.webkit.messageHandlers.veltrok.postMessage;
    window.webkit.messageHandlers.veltrok.postMessage = () => { throw new Error('canal fechado'); };
    try {
      return await window.bridge.invoke('start_agent').then(() => 'resolved', (e) => e);
    } finally {
      window.webkit.messageHandlers.veltrok.postMessage = saved;
    }
  });
  assert.match(outcome, /canal fechado/);
});
