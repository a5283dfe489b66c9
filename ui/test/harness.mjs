// Serves the page's files from a fake origin to headless Chromium (Debian's
// build, no browser download), with a stand-in for the native message
// channel so the page can be tested without the window.
import { chromium } from 'playwright-core';
import { readFile } from 'node:fs/promises';
import { dirname, join, extname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const uiDir = join(dirname(fileURLToPath(import.meta.url)), '..');
export const origin = 'http://app.test';

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/lib/chromium/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Opens `html` (served at /test.html) with the page's real assets under /assets/.
// Messages the page posts to the core are collected in window.__posted.
export async function openPage(browser, html) {
  const page = await browser.newPage();
  await page.addInitScript(() => {
    window.__posted = [];
    window.webkit = { messageHandlers: { veltrok: { postMessage: (m) => window.__posted.push(JSON.parse(m)) } } };
  });
  await page.route(`${origin}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === '/test.html') return route.fulfill({ body: html, contentType: 'text/html' });
    try {
      const body = await readFile(join(uiDir, path));
      return route.fulfill({ body, contentType: types[extname(path)] || 'application/octet-stream' });
    } catch {
      return route.fulfill({ status: 404, body: 'not found' });
    }
  });
  await page.goto(`${origin}/test.html`);
  return page;
}
