// Interim page: shows this machine's ID and the agent's status while the full
// client page is being built.
import { invoke, listen, ready } from './bridge.js';

const idEl = document.getElementById('veltrok-id');
const statusEl = document.getElementById('status');

function groupDigits(id) {
  const digits = String(id ?? '').replace(/\D/g, '');
  return digits ? digits.replace(/(\d{3})(?=\d)/g, '$1 ') : '—';
}

async function main() {
  await listen('agent://welcome', (e) => {
    idEl.textContent = groupDigits(e.payload?.veltrokId);
    statusEl.textContent = '';
  });
  await listen('agent://status', (e) => {
    statusEl.textContent = String(e.payload ?? '');
  });
  ready();
  invoke('start_agent').catch((err) => {
    statusEl.textContent = String(err);
  });
}

main();
