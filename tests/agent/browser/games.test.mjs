// The two built-in game pages in headless Chromium: their status lines at load, the snake's
// first game played by the page clock alone, and the tetris board's size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const require = createRequire(path.join(root, 'package.json'));
const games = path.join(root, 'src/agent/games');

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch {
  console.log('agent-games: SKIPPED: playwright-core is not installed (scripts/install-deps)');
  process.exit(77);
}
let executablePath;
try {
  executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
} catch {
  console.log('agent-games: SKIPPED: chromium is not on PATH (scripts/install-deps)');
  process.exit(77);
}

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic'],
  });
});
after(async () => { await browser?.close(); });

async function open(file, { clock = false } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r) => { if (!r.url().startsWith('file:')) errors.push('request ' + r.url()); });
  if (clock) await page.clock.install();
  await page.goto(pathToFileURL(path.join(games, file)).href);
  return { page, context, errors };
}

test('snake shows its status line at load', async () => {
  const { page, context, errors } = await open('snake.html');
  assert.equal(await page.locator('#status').textContent(), 'Score: 0 · ←→↑↓ · Space restart');
  assert.equal(await page.title(), 'Snake');
  assert.deepEqual(errors, []);
  await context.close();
});

test('snake eats the first food and leaves the board without a key', async () => {
  const { page, context, errors } = await open('snake.html', { clock: true });
  await page.clock.runFor(3000);
  const status = await page.locator('#status').textContent();
  const m = /^Game over (\d+) · Space restart$/.exec(status);
  assert.ok(m, status);
  assert.ok(Number(m[1]) >= 1, status);
  // Space starts a new game.
  await page.keyboard.press('Space');
  assert.equal(await page.locator('#status').textContent(), 'Score: 0 · ←→↑↓ · Space restart');
  assert.deepEqual(errors, []);
  await context.close();
});

test('tetris shows its status line above a 200 x 400 canvas', async () => {
  const { page, context, errors } = await open('tetris.html');
  assert.equal(await page.locator('#status').textContent(), 'Score: 0 · ←→ move · ↑ rotate · ↓ soft · Space hard');
  assert.equal(await page.title(), 'Tetris');
  const canvas = page.locator('canvas');
  assert.equal(await canvas.getAttribute('width'), '200');
  assert.equal(await canvas.getAttribute('height'), '400');
  const statusBox = await page.locator('#status').boundingBox();
  const canvasBox = await canvas.boundingBox();
  assert.ok(statusBox.y + statusBox.height <= canvasBox.y, 'status line above the canvas');
  // A hard drop locks a piece: +10.
  await page.keyboard.press('Space');
  assert.equal(await page.locator('#status').textContent(), 'Score: 10 · ←→ move · ↑ rotate · ↓ soft · Space hard');
  assert.deepEqual(errors, []);
  await context.close();
});
