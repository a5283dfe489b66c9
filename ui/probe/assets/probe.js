// Drives the real bridge from inside the window and reports what happened,
// so a window test can check command round trips and event delivery.
import { invoke, listen, ready } from '/assets/bridge.js';

async function outcome(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (err) {
    return { ok: false, error: err };
  }
}

async function main() {
  const result = {};
  const echoes = [];
  const second = [];
  await listen('probe://echo', (e) => echoes.push(e.payload));
  const unlisten = await listen('probe://echo', (e) => second.push(e.payload));
  ready();

  result.echo = await outcome(invoke('probe_echo', { text: 'olá', count: 2, viewOnly: true }));
  result.fail = await outcome(invoke('probe_fail'));
  result.missing = await outcome(invoke('probe_echo', {}));
  result.wrongType = await outcome(invoke('probe_echo', { text: 5 }));
  result.optionalWrongType = await outcome(invoke('probe_echo', { text: 'a', count: 'x' }));
  result.unknown = await outcome(invoke('no_such_command', {}));
  result.notObject = await outcome(invoke('probe_echo', [1, 2]));
  result.nullOptional = await outcome(invoke('probe_echo', { text: 'b', count: null }));
  result.snakeKeyIgnored = await outcome(invoke('probe_echo', { text: 'c', view_only: 'nope' }));

  unlisten();
  const many = await Promise.all(
    Array.from({ length: 20 }, (_, i) => outcome(invoke('probe_echo', { text: `n${i}` }))));
  result.manyResolved = many.filter((o) => o.ok && o.value === null).length;

  // Events are delivered asynchronously: give the last ones a moment.
  for (let i = 0; i < 50 && echoes.length < 23; i++) await new Promise((r) => setTimeout(r, 20));
  result.echoes = echoes;
  result.secondListener = second;
  result.title = document.title;
  await invoke('probe_report', { result: JSON.stringify(result) });
}

main();
