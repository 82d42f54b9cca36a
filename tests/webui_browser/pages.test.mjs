// The browser front end as a new user meets it: `vorn-cli serve --webui` against the fake
// upstream, its pages in headless Chromium, what they show checked against the gateway's own
// answers and the files they change. A full-page screenshot of every page is kept under
// <build>/test-artefacts/webui/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { Harness, freePort } from '../compat/harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(path.join(root, 'package.json'));
const buildDir = path.resolve(process.env.VORN_BUILD_DIR ?? path.join(root, 'build-check'));
const shots = path.join(buildDir, 'test-artefacts', 'webui');

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch {
  console.log('webui-browser: SKIPPED: playwright-core is not installed (scripts/install-deps)');
  process.exit(77);
}
let executablePath;
try {
  executablePath = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
} catch {
  console.log('webui-browser: SKIPPED: chromium is not on PATH (scripts/install-deps)');
  process.exit(77);
}

const REFUSED = '密钥无效，请检查配置文件中的 gateway_client_api_key';
const UNSUPPORTED = /WebUI 不支持命令/;

const chat = (model, text) => ({
  id: 'chatcmpl-1',
  object: 'chat.completion',
  created: 1,
  model,
  choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }],
  usage: { prompt_tokens: 5, completion_tokens: 2, total_tokens: 7 },
});
const modelList = { object: 'list', data: [{ id: 'fake-model-a', object: 'model' }, { id: 'fake-model-b', object: 'model' }] };

const h = new Harness({ buildDir, keepTemp: !!process.env.VORN_KEEP_TEMP });
let browser;
let web; // the web interface's origin
let gatewayPort;

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  const upstream = await h.startUpstream([
    // The traffic provider: two answers, then the upstream fails.
    { path: '/traffic/v1/chat/completions', json: chat('fake-model-a', 'one') },
    { path: '/traffic/v1/chat/completions', json: chat('fake-model-a', 'two') },
    { path: '/traffic/v1/chat/completions', repeat: true, status: 500, json: { error: { message: 'upstream broke' } } },
    { path: '/traffic/v1/models', repeat: true, json: modelList },
    // Every other provider and the free routes get a model list or an answer.
    { path: '/fake/v1/models', repeat: true, json: modelList },
    { repeat: true, json: chat('fake-model-a', 'pong') },
  ]);
  gatewayPort = await freePort();
  await h.startGateway({
    port: gatewayPort,
    webui: true,
    freeRouteOrigins: `${upstream}/free`,
    activeProviderId: 'traffic',
    providers: [
      { id: 'traffic', name: '流量服务商', base_url: `${upstream}/traffic/v1`, api_key: 'sk-traffic-secret-000111', model_name: 'fake-model-a', protocol: 'openai' },
    ],
    boxes: [],
  });
  web = h.webuiUrl;
  browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-quic'],
  });
});

after(async () => {
  await browser?.close();
  const code = await h.stop();
  const errors = h.gatewayErrors();
  h.removeTemp();
  assert.deepEqual(errors, [], 'the gateway reported errors');
  assert.ok(code === 0 || code === null || code === 'SIGTERM', `vorn-cli serve ended with ${code}`);
});

// A fresh context and page; console errors, page errors and policy violations are collected.
// `allowed` lists console texts a step causes on purpose (a refused login's 401).
async function openPage() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: 'zh-CN' });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`securitypolicyviolation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const page = await context.newPage();
  const problems = [];
  const allowed = [];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const text = m.text();
    if (allowed.some((re) => re.test(text))) return;
    problems.push(text);
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  return { context, page, problems, allowed };
}

async function signIn(page, key = h.gatewayKey) {
  await page.goto(`${web}/#/overview`);
  await page.locator('input[name=key]').fill(key);
  await page.getByRole('button', { name: '登录' }).click();
  await page.locator('.page-title').waitFor();
}

async function go(page, hash, title) {
  await page.goto(`${web}/#/${hash}`);
  await page.locator('.page-title', { hasText: title }).waitFor();
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

// The command's answer through the web route with the page's token: {ok, data, error}.
async function invokeAs(page, cmd, args) {
  return page.evaluate(async ([c, a]) => {
    const token = sessionStorage.getItem('vorn.webui.token');
    const res = await fetch('/api/invoke', {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
      body: JSON.stringify({ cmd: c, args: a }),
    });
    return res.json();
  }, [cmd, args]);
}

const configText = () => fs.readFileSync(path.join(h.configDir, 'config.toml'), 'utf8');

async function gatewayFetch(p, init = {}) {
  return fetch(`http://127.0.0.1:${gatewayPort}${p}`, {
    ...init,
    headers: { authorization: `Bearer ${h.gatewayKey}`, 'content-type': 'application/json', ...(init.headers ?? {}) },
  });
}

test('login: a wrong key is refused, the gateway key opens 总览, a reload keeps it, a new context asks again', async () => {
  const { context, page, problems, allowed } = await openPage();
  allowed.push(/status of 401/);
  await page.goto(`${web}/`);
  await shot(page, 'login');
  await page.locator('input[name=key]').fill('not-the-key');
  await page.getByRole('button', { name: '登录' }).click();
  await page.getByText(REFUSED).waitFor();
  await shot(page, 'login-refused');

  await page.locator('input[name=key]').fill(h.gatewayKey);
  await page.getByRole('button', { name: '登录' }).click();
  await page.locator('.page-title', { hasText: '总览' }).waitFor();
  await page.reload();
  await page.locator('.page-title', { hasText: '总览' }).waitFor();
  assert.equal(await page.locator('input[name=key]').count(), 0);

  // The navigation offers the browser's pages only: no desktop view without the bridge.
  const nav = await page.locator('nav.side a').allTextContents();
  assert.deepEqual(nav, ['总览', '服务商', '模型', '免费路线', '设置']);

  const other = await openPage();
  await other.page.goto(`${web}/#/overview`);
  await other.page.locator('input[name=key]').waitFor();
  assert.deepEqual(other.problems, []);
  await other.context.close();
  assert.deepEqual(problems, []);
  await context.close();
});

test('总览: traffic totals, chart and channels match the gateway; 停止 and 启动', async () => {
  for (const n of [1, 2, 3]) {
    const res = await gatewayFetch('/v1/chat/completions', {
      method: 'POST',
      body: JSON.stringify({ model: 'fake-model-a', messages: [{ role: 'user', content: `hi ${n}` }] }),
    });
    // The gateway may have sent its head before the upstream failed: the traffic counts tell.
    await res.arrayBuffer();
  }
  // The failed request is answered with the gateway's notice; the counts are the gateway's.
  const traffic = await (await gatewayFetch('/v1/_vorn/traffic')).json();
  assert.ok(traffic.total_requests >= 2, JSON.stringify(traffic.recent_channels));

  const { context, page, problems } = await openPage();
  await signIn(page);
  await page.getByTestId('gateway-state').filter({ hasText: '运行中' }).waitFor();
  assert.equal(await page.getByTestId('total-requests').textContent(), String(traffic.total_requests));
  assert.equal(await page.getByTestId('failed-count').textContent(), String(traffic.failed_count));
  assert.equal(await page.getByTestId('success-count').textContent(), String(traffic.success_count));
  assert.match(await page.getByTestId('listen-url').textContent(), new RegExp(`127\\.0\\.0\\.1:${gatewayPort}`));
  assert.equal(await page.getByTestId('active-provider').textContent(), '流量服务商');
  assert.match(await page.getByTestId('recent-channels').textContent(), /流量服务商/);

  // The chart is not blank: the success series (#34d399) is drawn.
  const drawn = await page.evaluate(() => {
    const canvas = document.querySelector('[data-testid=traffic-chart] canvas');
    const ctx = canvas.getContext('2d');
    const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
    let green = 0;
    let red = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, b, a] = [data[i], data[i + 1], data[i + 2], data[i + 3]];
      if (a < 200) continue;
      if (Math.abs(r - 0x34) < 12 && Math.abs(g - 0xd3) < 12 && Math.abs(b - 0x99) < 12) green++;
      if (Math.abs(r - 0xf8) < 12 && Math.abs(g - 0x71) < 12 && Math.abs(b - 0x71) < 12) red++;
    }
    return { green, red };
  });
  assert.ok(drawn.green > 0, `chart pixels ${JSON.stringify(drawn)}`);
  const legend = await page.locator('[data-testid=traffic-chart] .u-legend').textContent();
  assert.match(legend, /成功/);
  assert.match(legend, /失败/);

  // The CJK face draws the headings.
  const cdp = await context.newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root: doc } = await cdp.send('DOM.getDocument');
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: doc.nodeId, selector: '.page-title' });
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  assert.ok(fonts.some((f) => f.familyName === 'Noto Sans CJK SC'), JSON.stringify(fonts));
  await shot(page, 'overview');

  await page.getByTestId('stop-gateway').click();
  await page.getByTestId('gateway-state').filter({ hasText: '已停止' }).waitFor();
  await assert.rejects(fetch(`http://127.0.0.1:${gatewayPort}/health`));
  // The web interface still answers.
  assert.equal((await invokeAs(page, 'get_status', {})).data.running, false);
  await shot(page, 'overview-stopped');

  await page.getByTestId('start-gateway').click();
  await page.getByTestId('gateway-state').filter({ hasText: '运行中' }).waitFor({ timeout: 20000 });
  const health = await fetch(`http://127.0.0.1:${gatewayPort}/health`);
  assert.equal(health.status, 200);
  assert.deepEqual(problems, []);
  await context.close();
});

test('服务商: add, test, masked key kept on edit, delete', async () => {
  const { context, page, problems } = await openPage();
  await signIn(page);
  await go(page, 'providers', '服务商');
  await page.getByTestId('add-provider').click();
  const form = page.getByTestId('provider-form');
  await form.locator('input[name=name]').fill('页面服务商');
  await form.locator('input[name=base_url]').fill(`${h.upstreamOrigin}/fake/v1`);
  await form.locator('input[name=api_key]').fill('sk-page-real-key-987654');
  await form.locator('input[name=model_name]').fill('fake-model-a');
  // The model picker lists the upstream's models for the unsaved form.
  await page.getByTestId('fetch-models').click();
  await page.getByTestId('model-picker').getByRole('button', { name: 'fake-model-b' }).waitFor();
  await page.getByTestId('test-draft').click();
  await page.getByTestId('draft-result').filter({ hasText: '可用' }).waitFor();
  await page.getByTestId('save-provider').click();

  const row = page.getByTestId('provider-row').filter({ hasText: '页面服务商' });
  await row.waitFor();
  const key = await row.getByTestId('provider-key').textContent();
  assert.notEqual(key, 'sk-page-real-key-987654');
  assert.match(key, /\*{4}/);
  await row.getByTestId('test-provider').click();
  await row.getByTestId('provider-status').filter({ hasText: 'Available' }).waitFor();
  await shot(page, 'providers');

  // An edit that leaves the mask in the key field keeps the stored key.
  await row.getByTestId('edit-provider').click();
  assert.equal(await form.locator('input[name=api_key]').inputValue(), key);
  await form.locator('input[name=model_name]').fill('fake-model-b');
  await page.getByTestId('save-provider').click();
  await row.filter({ hasText: 'fake-model-b' }).waitFor();
  assert.match(configText(), /api_key = "sk-page-real-key-987654"/);
  assert.doesNotMatch(configText(), /\*\*\*\*/);

  await row.getByTestId('delete-provider').click();
  await row.getByTestId('confirm-delete').click();
  await row.waitFor({ state: 'detached' });
  assert.doesNotMatch(configText(), /页面服务商|sk-page-real-key/);
  assert.deepEqual(problems, []);
  await context.close();
});

test('模型 lists the upstream models after a probe; 免费路线 shows a verdict per candidate', async () => {
  const { context, page, problems } = await openPage();
  await signIn(page);
  await go(page, 'models', '模型');
  await page.getByTestId('model-provider').selectOption('traffic');
  await page.getByTestId('probe-models').click();
  const registry = page.getByTestId('model-registry');
  await registry.getByText('fake-model-b').waitFor();
  assert.match(await registry.textContent(), /fake-model-a/);
  // Each model shows its probe (this provider's chat now fails upstream).
  await registry.getByTestId('model-row').filter({ hasText: 'fake-model-b' }).filter({ hasText: /可用|失败/ }).waitFor();
  await page.getByTestId('fetch-local-models').click();
  await page.getByTestId('local-models').waitFor();
  await shot(page, 'models');

  await go(page, 'free-routes', '免费路线');
  await page.getByTestId('free-row').first().waitFor();
  const candidates = await page.getByTestId('free-row').count();
  assert.ok(candidates > 0);
  await page.getByTestId('probe-all-free').click();
  await page.getByTestId('probe-all-free').filter({ hasText: '全部探测' }).waitFor({ timeout: 60000 });
  const verdicts = await page.getByTestId('free-verdict').allTextContents();
  assert.equal(verdicts.length, candidates);
  for (const v of verdicts) assert.notEqual(v, '未探测', JSON.stringify(verdicts));
  await shot(page, 'free-routes');
  assert.deepEqual(problems, []);
  await context.close();
});

test('设置: failover, retention, access card, presets, logs; a new gateway key signs the page out', async (t) => {
  const { context, page, problems, allowed } = await openPage();
  await signIn(page);
  await go(page, 'settings', '设置');
  await page.getByTestId('save-gateway-settings').waitFor();

  await shot(page, 'settings');
  // Presets: export one to text, import it again.
  const before = await page.getByTestId('preset-row').count();
  await page.getByTestId('preset-row').first().getByTestId('export-preset').click();
  await page.waitForFunction(() => document.querySelector('textarea[name=preset_text]').value.length > 0);
  await page.getByTestId('import-preset').click();
  await page.waitForFunction((n) => document.querySelectorAll('[data-testid=preset-row]').length === n + 1, before);

  const supported = async (cmd, args) => !UNSUPPORTED.test((await invokeAs(page, cmd, args)).error ?? '');

  await t.test('failover and a retention of 365 are saved', async (st) => {
    if (!(await supported('get_config', {})) || !(await supported('get_maintenance_settings', {}))) {
      st.skip('get_config / get_maintenance_settings are not in this build');
      return;
    }
    await page.getByTestId('failover').check();
    await page.getByTestId('retention').fill('365');
    await page.getByTestId('save-retention').click();
    await page.reload();
    await page.getByTestId('retention').waitFor();
    assert.equal(await page.getByTestId('retention').inputValue(), '90');
    assert.ok(await page.getByTestId('failover').isChecked());
    assert.match(configText(), /failover_enabled = true/);
    assert.match(configText(), /log_retention_days = 90/);
  });

  await t.test('the access card shows the loopback address and the port', async (st) => {
    if (!(await supported('get_local_access_info', {}))) {
      st.skip('get_local_access_info is not in this build');
      return;
    }
    const card = await page.getByTestId('local-access').textContent();
    assert.match(card, /127\.0\.0\.1/);
    assert.match(card, new RegExp(String(gatewayPort)));
  });

  await t.test('the log viewer shows lines of the log file', async (st) => {
    if (!(await supported('read_logs', { lines: 1 }))) {
      st.skip('read_logs is not in this build');
      return;
    }
    await page.getByTestId('read-logs').click();
    const shown = await page.getByTestId('log-lines').textContent();
    const file = fs.readFileSync(path.join(h.configDir, 'vorn.log'), 'utf8').trim().split('\n').pop();
    assert.ok(shown.includes(file.trim()), 'the last line of vorn.log is shown');
  });
  await shot(page, 'settings');

  // A new gateway key ends every token: the next action shows the login form.
  allowed.push(/status of 401/);
  const newKey = `${h.gatewayKey}-changed`;
  await page.locator('input[name=gateway_key]').fill(newKey);
  await page.getByTestId('save-gateway-settings').click();
  await page.locator('input[name=key]').waitFor();
  assert.match(configText(), new RegExp(`gateway_client_api_key = "${newKey}"`));
  await page.locator('input[name=key]').fill(newKey);
  await page.getByRole('button', { name: '登录' }).click();
  await page.locator('.page-title', { hasText: '设置' }).waitFor();
  h.gatewayKey = newKey;
  assert.deepEqual(problems, []);
  await context.close();
});
