// The browser front end as a new user meets it: `vorn-cli serve --webui` against the fake
// upstream, its pages in headless Chromium, what they show checked against the gateway's own
// answers and the files they change. A full-page screenshot of every page is kept under
// <build>/test-artefacts/webui/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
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

// The store's git repositories live on disk: the temp HOME's .gitconfig maps every hosting
// domain the store knows to a folder of bare repositories, and git may use file:// alone, so
// no address leaves the machine.
const STORE_DOMAINS = ['github.com', 'www.github.com', 'gitee.com', 'atomgit.com', 'gitlab.com', 'bitbucket.org', 'gitcode.com'];
const GIT_ENV = { GIT_CONFIG_NOSYSTEM: '1', GIT_ALLOW_PROTOCOL: 'file' };
const upstreams = path.join(h.home, 'upstreams');
const git = (args, cwd) =>
  execFileSync('git', args, { cwd, env: { PATH: process.env.PATH, HOME: h.home, ...GIT_ENV }, stdio: ['ignore', 'pipe', 'pipe'] });

function writeGitconfig() {
  let text = '[user]\n\tname = Page Test\n\temail = pages@test.invalid\n[init]\n\tdefaultBranch = main\n';
  for (const d of STORE_DOMAINS) text += `[url "file://${path.join(upstreams, d)}/"]\n\tinsteadOf = https://${d}/\n`;
  // The GitHub proxy of the store settings, reaching a mirror of the proxy test's repository.
  text += `[url "file://${path.join(upstreams, 'mirror')}/"]\n\tinsteadOf = https://proxy.test/https://github.com/\n`;
  fs.writeFileSync(path.join(h.home, '.gitconfig'), text);
}

// A bare repository at upstreams/<where> holding `files` (path -> text) and symbolic `links`
// (path -> target) on main.
function makeRepo(where, files, links = {}) {
  const bare = path.join(upstreams, where);
  const work = path.join(h.tmp, 'work', where);
  fs.mkdirSync(bare, { recursive: true });
  fs.mkdirSync(work, { recursive: true });
  git(['init', '-q', '--bare', '-b', 'main', bare]);
  git(['init', '-q', '-b', 'main', work]);
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(work, name)), { recursive: true });
    fs.writeFileSync(path.join(work, name), text);
  }
  for (const [name, target] of Object.entries(links)) fs.symlinkSync(target, path.join(work, name));
  git(['add', '-A'], work);
  git(['commit', '-q', '-m', 'skills'], work);
  git(['push', '-q', `file://${bare}`, 'main'], work);
}

const skillMd = (name, description) => `---\nname: ${name}\ndescription: ${description}\n---\n# ${name}\n`;
let browser;
let web; // the web interface's origin
let gatewayPort;
let upstream;

before(async () => {
  fs.mkdirSync(shots, { recursive: true });
  writeGitconfig();
  makeRepo('gitee.com/team/web-skills', { 'skills/report-writer/SKILL.md': skillMd('Web-Report-Writer', '写周报') });
  makeRepo('github.com/alice/tools', { 'lint/SKILL.md': skillMd('Alice-Lint', 'Lints things') });
  makeRepo('mirror/anthropics/skills', { 'demo/SKILL.md': skillMd('Demo', 'demo') });
  // A skill whose folder links to a file outside the repository: its install is refused and
  // rolled back.
  fs.writeFileSync(path.join(h.home, 'private.txt'), 'private');
  makeRepo('gitee.com/team/linked-skills', { 'notes/SKILL.md': skillMd('Linked-Notes', 'links out') }, { 'notes/private.txt': path.join(h.home, 'private.txt') });
  upstream = await h.startUpstream([
    // The traffic provider: two answers, then the upstream fails.
    { path: '/traffic/v1/chat/completions', json: chat('fake-model-a', 'one') },
    { path: '/traffic/v1/chat/completions', json: chat('fake-model-a', 'two') },
    { path: '/traffic/v1/chat/completions', repeat: true, status: 500, json: { error: { message: 'upstream broke' } } },
    { path: '/traffic/v1/models', repeat: true, json: modelList },
    // The strategy box's members: the first always fails, the second answers.
    { path: '/boxa/v1/chat/completions', repeat: true, status: 500, json: { error: { message: 'box member broke' } } },
    { path: '/boxb/v1/chat/completions', repeat: true, json: chat('fake-model-b', 'from b') },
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
    env: GIT_ENV,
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

// Every key of the records the commands answered, over the whole suite: the pages must not
// show them as text (a label is written for the reader).
const recordKeys = new Set();
function collectKeys(value) {
  if (Array.isArray(value)) for (const v of value) collectKeys(v);
  else if (value && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) {
      recordKeys.add(k);
      collectKeys(v);
    }
  }
}
// Keys no page may show in full (the gateway key is read when checked: a test changes it).
const secrets = new Set(['sk-traffic-secret-000111']);
const secret = (key) => {
  secrets.add(key);
  return key;
};

// A fresh context and page; console errors, page errors and policy violations are collected.
// `allowed` lists console texts a step causes on purpose (a refused login's 401). `inflight`
// counts the command calls on their way.
async function openPage(viewport = { width: 1280, height: 860 }) {
  const context = await browser.newContext({ viewport, locale: 'zh-CN' });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`securitypolicyviolation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const page = await context.newPage();
  const problems = [];
  const allowed = [];
  const inflight = { count: 0, calls: 0 };
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const text = m.text();
    if (allowed.some((re) => re.test(text))) return;
    problems.push(text);
  });
  page.on('pageerror', (e) => problems.push(String(e)));
  const isInvoke = (req) => req.url().endsWith('/api/invoke');
  page.on('request', (req) => {
    if (!isInvoke(req)) return;
    inflight.count++;
    inflight.calls++;
  });
  page.on('requestfailed', (req) => {
    if (isInvoke(req)) inflight.count--;
  });
  page.on('requestfinished', async (req) => {
    if (!isInvoke(req)) return;
    try {
      const res = await req.response();
      collectKeys((await res?.json())?.data);
    } catch {
      // The page went away before the body was read.
    } finally {
      inflight.count--;
    }
  });
  return { context, page, problems, allowed, inflight };
}

// A token of the web interface, as the login form gets it.
async function webToken() {
  const res = await fetch(`${web}/api/login`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ key: h.gatewayKey }),
  });
  assert.equal(res.status, 200, await res.clone().text());
  return (await res.json()).token;
}

// The addresses a desktop program with the web interface on and LAN access on gives for it: the
// loopback one, then one per LAN address (this machine's addresses are not used).
const webuiPort = () => new URL(web).port;
const desktopWebAddresses = () => [`http://127.0.0.1:${webuiPort()}`, `http://192.168.1.20:${webuiPort()}`, `http://10.9.0.2:${webuiPort()}`];

// The desktop program's answers to the commands only its windows have, as a fresh program
// gives them.
async function desktopAnswers(token) {
  const config = await (await fetch(`${web}/api/invoke`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
    body: JSON.stringify({ cmd: 'get_config', args: {} }),
  })).json();
  const answers = {
    get_webui_settings: { enabled: true, port: Number(webuiPort()), lan_addresses: desktopWebAddresses() },
    get_overlay_config: config.data.overlay,
    me_status: { mode: 'config', project: null, projects: [], work_dir: h.configDir, projects_root: path.join(h.configDir, 'me', 'projects'), config_dir: h.configDir, messages: [], pending: null },
    get_quick_chat_history: { provider_id: '', messages: [] },
  };
  collectKeys(answers);
  return answers;
}

// A page with a stand-in for the desktop program's bridge, so the desktop windows' own views
// render here: commands the web offers go to it with a token of their own, the others answer
// as the desktop program does. With `failWith`, every command fails with that text.
async function openDesktopPage(viewport, failWith = null) {
  const token = await webToken();
  const answers = await desktopAnswers(token);
  const opened = await openPage(viewport);
  await opened.context.addInitScript(([t, desk, fail]) => {
    window.vornDesktop = {
      label: 'main',
      async invoke(cmd, args) {
        if (fail) {
          await fetch('/api/invoke', { method: 'POST', headers: { 'content-type': 'application/json', authorization: `Bearer ${t}` }, body: JSON.stringify({ cmd, args }) });
          throw fail;
        }
        if (cmd in desk) return desk[cmd];
        const res = await fetch('/api/invoke', {
          method: 'POST',
          headers: { 'content-type': 'application/json', authorization: `Bearer ${t}` },
          body: JSON.stringify({ cmd, args }),
        });
        const body = await res.json();
        if (!body.ok) throw body.error;
        return body.data;
      },
      async shell() {
        return null;
      },
      async listen() {
        return () => {};
      },
      async emit() {},
      async emitTo() {},
    };
  }, [token, answers, failWith]);
  return opened;
}

// Waits until the page's commands have answered (none on its way for a moment) and nothing
// reads "加载中…".
async function settle(page, inflight) {
  const end = Date.now() + 30000;
  let quiet = Date.now();
  for (;;) {
    await page.waitForTimeout(100);
    if (inflight.count > 0) quiet = Date.now();
    else if (Date.now() - quiet >= 500 && !(await page.evaluate(() => document.body.innerText.includes('加载中…')))) return;
    if (Date.now() > end) assert.fail(`${page.url()} did not finish loading`);
  }
}

// What a user of the page would see wrong: the window or a card, table or cell whose content is
// wider than it (text cut off or scrolled away), a visible word that is a record key, a link or
// shown address that is not a URL, a key of `secrets` in full.
async function pageFaults(page) {
  const keys = [...recordKeys].filter((k) => /^[a-z][a-z0-9]*(_[a-z0-9]+)+$/.test(k) || /^[a-z]+([A-Z][a-z0-9]*)+$/.test(k));
  return page.evaluate(
    ([keyList, secretList]) => {
      const faults = [];
      const keySet = new Set(keyList);
      const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
      const describe = (el) =>
        `${el.tagName.toLowerCase()}${el.dataset.testid ? `[data-testid=${el.dataset.testid}]` : ''} "${el.textContent.trim().slice(0, 50)}"`;
      const root = document.documentElement;
      if (root.scrollWidth > root.clientWidth) faults.push(`the window scrolls sideways: ${root.scrollWidth} > ${root.clientWidth}`);
      for (const el of document.querySelectorAll('.card, .table-wrap, table, th, td, dd, .banner, .row')) {
        if (!shown(el)) continue;
        if (el.scrollWidth > el.clientWidth + 1) faults.push(`wider than its box: ${describe(el)} (${el.scrollWidth} > ${el.clientWidth})`);
      }
      const view = root.clientWidth;
      for (const el of document.querySelectorAll('.card')) {
        if (!shown(el)) continue;
        const r = el.getBoundingClientRect();
        if (r.right > view + 1) faults.push(`past the window's right edge: ${describe(el)}`);
      }
      // Visible texts: data (code, pre, fields) may hold anything; labels must not be keys.
      const texts = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const el = n.parentElement;
        if (!el || el.closest('script, style, noscript') || !shown(el) || !n.textContent.trim()) continue;
        texts.push({ text: n.textContent, data: !!el.closest('code, pre, textarea, select') });
      }
      for (const el of document.querySelectorAll('input, textarea')) {
        if (!shown(el)) continue;
        if (el.value) texts.push({ text: el.value, data: true });
        if (el.placeholder) texts.push({ text: el.placeholder, data: false, hint: true });
      }
      for (const { text, data, hint } of texts) {
        if (!data) {
          for (const word of text.match(/[A-Za-z][A-Za-z0-9_]*/g) ?? []) if (keySet.has(word)) faults.push(`a record key shown: ${word} in "${text.trim().slice(0, 60)}"`);
        }
        // A field's hint may stand for an address ("https://…").
        for (const address of hint ? [] : text.match(/https?:\/\/[^\s，。、；：）)"'<>]+/g) ?? []) {
          try {
            new URL(address);
          } catch {
            faults.push(`not a URL: ${address}`);
          }
        }
        for (const secret of secretList) if (text.includes(secret)) faults.push(`a key in full: ${secret.slice(0, 6)}… in "${text.trim().slice(0, 40)}"`);
      }
      for (const a of document.querySelectorAll('a[href]')) {
        if (!shown(a)) continue;
        try {
          new URL(a.getAttribute('href'), location.href);
        } catch {
          faults.push(`a link that is not a URL: ${a.getAttribute('href')}`);
        }
      }
      return [...new Set(faults)];
    },
    [keys, [...secrets, h.gatewayKey]],
  );
}

const maskKey = (key) => (Array.from(key).length <= 8 ? '********' : `${Array.from(key).slice(0, 4).join('')}****${Array.from(key).slice(-4).join('')}`);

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
  assert.deepEqual(nav, ['总览', '服务商', '模型', '免费路线', '策略盒子', '请求改写', 'API Key 池', '客户端密钥', '全局规则', '客户端接管', '技能商店', '波米', '设置']);

  const other = await openPage();
  await other.page.goto(`${web}/#/overview`);
  await other.page.locator('input[name=key]').waitFor();
  assert.deepEqual(other.problems, []);
  await other.context.close();
  assert.deepEqual(problems, []);
  await context.close();
});

// A peer locked out after too many failed logins is told how long it waits, from the server's
// Retry-After (the lock itself is the login's, tested with the server).
test('login: a locked-out peer is told how long to wait', async () => {
  const { context, page, problems, allowed } = await openPage();
  allowed.push(/status of 429/);
  await page.goto(`${web}/`);
  const cases = [
    { retryAfter: '30', text: '登录失败次数过多，请 30 秒后再试' },
    { retryAfter: '300', text: '登录失败次数过多，请 5 分钟后再试' },
    { retryAfter: '61', text: '登录失败次数过多，请 2 分钟后再试' },
    { retryAfter: null, text: '登录失败次数过多，请稍后再试' },
  ];
  for (const c of cases) {
    await page.route('**/api/login', (route) =>
      route.fulfill({
        status: 429,
        contentType: 'application/json',
        headers: c.retryAfter === null ? {} : { 'retry-after': c.retryAfter },
        body: JSON.stringify({ error: 'too many failed logins' }),
      }),
    );
    await page.locator('input[name=key]').fill('a-guess');
    await page.getByRole('button', { name: '登录' }).click();
    await page.getByRole('alert').filter({ hasText: c.text }).waitFor();
    assert.doesNotMatch(await page.getByRole('alert').textContent(), /HTTP 429/);
    await page.unroute('**/api/login');
  }
  await shot(page, 'login-locked');
  assert.deepEqual(problems, []);
  await context.close();
});

test('总览: traffic totals, chart and channels match the gateway; 停止 and 启动', async () => {
  for (const n of [1, 2, 3]) {
    const res = await gatewayFetch('/v1/chat/completions', {
      method: 'POST',
      body: JSON.stringify({ model: 'fake-model-a', messages: [{ role: 'user', content: `hi ${n}` }] }),
    });
    // The failed one is answered with the gateway's notice, status 200.
    assert.equal(res.status, 200);
    await res.arrayBuffer();
  }
  const traffic = await (await gatewayFetch('/v1/_vorn/traffic')).json();
  assert.equal(traffic.total_requests, 3, JSON.stringify(traffic));
  assert.equal(traffic.failed_count, 1, JSON.stringify(traffic));
  assert.equal(traffic.success_count, 2, JSON.stringify(traffic));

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
  assert.ok(drawn.green > 0 && drawn.red > 0, `chart pixels ${JSON.stringify(drawn)}`);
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

// A free route still on its placeholder origin is marked in the page's language. The gateway
// here has its routes on the fake upstream, so the list is answered as a fresh home has it.
test('服务商: the free channel without an origin is marked 未配置', async () => {
  const { context, page, problems } = await openPage();
  await signIn(page);
  await page.route('**/api/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() ?? '{}');
    if (body.cmd !== 'list_providers') return route.continue();
    const response = await route.fetch();
    const json = await response.json();
    for (const p of json.data) if (p.id === 'vorn-free') p.configured = false;
    return route.fulfill({ response, json });
  });
  await go(page, 'providers', '服务商');
  const pill = page.getByTestId('provider-row').filter({ hasText: '实验·免费通道' }).getByTestId('provider-not-configured');
  await pill.waitFor();
  assert.equal((await pill.textContent()).trim(), '未配置');
  assert.equal(await page.getByText('not configured', { exact: true }).count(), 0);
  await shot(page, 'providers-not-configured');
  await page.unroute('**/api/invoke');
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

test('策略盒子: a box of two members is served, a failing member shows its state, a box without members is refused', async () => {
  const { context, page, problems } = await openPage();
  await signIn(page);
  for (const [id, name] of [['boxa', '盒子成员甲'], ['boxb', '盒子成员乙']]) {
    const saved = await invokeAs(page, 'save_provider', {
      input: {
        id, name, provider: 'custom', base_url: `${upstream}/${id}/v1`, api_key: secret(`sk-${id}-secret-0123456789`),
        model_name: 'fake-model-a', model_alias: null, protocol: 'openai', enabled: true,
        auto_adapt_base_url: true, tool_text_retry_enabled: false, tool_text_retry_extra: 0,
      },
    });
    assert.equal(saved.ok, true, JSON.stringify(saved));
  }
  const providers = (await invokeAs(page, 'list_providers', {})).data;
  const idOf = (name) => providers.find((p) => p.name === name).id;

  await go(page, 'strategy-boxes', '策略盒子');
  await page.getByText('还没有策略盒子').waitFor();
  await page.getByTestId('add-box').click();
  const form = page.getByTestId('box-form');
  await form.locator('input[name=name]').fill('团队盒子');
  await form.locator('input[name=publicModelId]').fill('team-box');
  await form.locator('input[name=cooldownMs]').fill('600000');
  await form.getByTestId('add-member').click();
  await form.getByTestId('add-member').click();
  const rows = form.getByTestId('member-edit-row');
  await rows.nth(0).locator('select[name=member-provider]').selectOption(idOf('盒子成员甲'));
  await rows.nth(1).locator('select[name=member-provider]').selectOption(idOf('盒子成员乙'));
  await rows.nth(1).locator('input[name=member-priority]').fill('2');
  await form.getByTestId('save-box').click();
  await form.waitFor({ state: 'detached' });
  const card = page.getByTestId('box');
  await card.getByTestId('box-model').filter({ hasText: 'team-box' }).waitFor();
  await card.getByTestId('member-state').nth(1).waitFor();

  const models = await (await gatewayFetch('/v1/models')).json();
  assert.ok(models.data.some((m) => m.id === 'team-box'), JSON.stringify(models));

  const res = await gatewayFetch('/v1/chat/completions', {
    method: 'POST',
    body: JSON.stringify({ model: 'team-box', messages: [{ role: 'user', content: 'hi' }] }),
  });
  await res.text();
  await card.getByTestId('refresh-status').click();
  const first = card.locator(`[data-testid=member-state][data-provider="${idOf('盒子成员甲')}"]`);
  await first.getByTestId('failures').filter({ hasNotText: /^0$/ }).waitFor();
  assert.ok(Number(await first.getByTestId('failures').textContent()) >= 1);
  assert.match(await first.getByTestId('cooldown').textContent(), /\d{4}\/\d{1,2}\/\d{1,2}/);
  await shot(page, 'strategy-boxes');

  // A box without members: the server's text as sent, the file untouched.
  const file = path.join(h.configDir, 'strategy-boxes.json');
  const before = fs.readFileSync(file);
  await page.getByTestId('add-box').click();
  await form.locator('input[name=name]').fill('空盒子');
  await form.locator('input[name=publicModelId]').fill('empty-box');
  await form.getByTestId('save-box').click();
  await form.getByRole('alert').filter({ hasText: '策略盒子至少需要一个成员' }).waitFor();
  await shot(page, 'strategy-boxes-refused');
  assert.deepEqual(fs.readFileSync(file), before);
  assert.deepEqual(problems, []);
  await context.close();
});

test('请求改写: the built-in rules are marked; a bad header value shows its text; deleting a built-in rule turns it off', async () => {
  const { context, page, problems } = await openPage();
  await signIn(page);
  await go(page, 'request-rules', '请求改写');
  const row = page.locator('[data-testid=rule-row][data-id="builtin-codex-tool-retry"]');
  await row.waitFor();
  assert.match(await row.textContent(), /内置/);

  // Switched on through the editor first, so the delete visibly turns it off.
  await row.getByTestId('edit-rule').click();
  const form = page.getByTestId('rule-form');
  await form.locator('.switch input').check();
  await form.getByTestId('save-rule').click();
  await form.waitFor({ state: 'detached' });
  await row.getByTestId('rule-state').filter({ hasText: '开' }).waitFor();

  // A header whose value breaks the line is refused with the server's text.
  await page.getByTestId('add-rule').click();
  await form.locator('input[name=name]').fill('加一个请求头');
  await form.getByTestId('add-action').click();
  await form.locator('input[name=action-key]').fill('X-Team');
  await form.locator('textarea[name=action-value]').fill('one\ntwo');
  await form.getByTestId('save-rule').click();
  await form.getByRole('alert').filter({ hasText: '请求头的值不能包含换行或空字符' }).waitFor();
  await shot(page, 'request-rules-refused');
  await form.getByRole('button', { name: '取消' }).click();

  await row.getByTestId('delete-rule').click();
  await row.getByTestId('confirm-delete').click();
  await row.getByTestId('rule-state').filter({ hasText: '关' }).waitFor();
  const saved = JSON.parse(fs.readFileSync(path.join(h.configDir, 'request-rules.json'), 'utf8'));
  const rule = saved.rules.find((r) => r.id === 'builtin-codex-tool-retry');
  assert.ok(rule, 'the built-in rule is still in the file');
  assert.equal(rule.enabled, false);
  await shot(page, 'request-rules');
  assert.deepEqual(problems, []);
  await context.close();
});

// A provider on the answering fake upstream path and a box `<id>-box` serving only it, so a
// request reaches exactly this provider.
async function echoProvider(page, id) {
  const saved = await invokeAs(page, 'save_provider', {
    input: {
      id, name: `服务商 ${id}`, provider: 'custom', base_url: `${upstream}/boxb/v1`, api_key: secret(`sk-${id}-provider-0123456789`),
      model_name: 'fake-model-b', model_alias: null, protocol: 'openai', enabled: true,
      auto_adapt_base_url: true, tool_text_retry_enabled: false, tool_text_retry_extra: 0,
    },
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  const providers = (await invokeAs(page, 'list_providers', {})).data;
  const providerId = providers.find((p) => p.name === `服务商 ${id}`).id;
  const box = await invokeAs(page, 'save_strategy_box', {
    input: { spec: { name: `盒子 ${id}`, publicModelId: `${id}-box`, mode: 'priority', members: [{ providerId, modelName: 'fake-model-b', weight: 1, priority: 1 }] } },
  });
  assert.equal(box.ok, true, JSON.stringify(box));
  return providerId;
}

async function chatThrough(model, key = h.gatewayKey) {
  const res = await gatewayFetch('/v1/chat/completions', {
    method: 'POST',
    headers: { authorization: `Bearer ${key}` },
    body: JSON.stringify({ model, messages: [{ role: 'user', content: 'hi' }] }),
  });
  const text = await res.text();
  assert.equal(res.status, 200, text);
  return text;
}

// Clicks `refresh` until `check()` holds (usage is written by the gateway after the answer).
async function untilShown(refresh, check, what) {
  const end = Date.now() + 15000;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) assert.fail(`not shown in time: ${what}`);
    await refresh.click();
    await new Promise((r) => setTimeout(r, 300));
  }
}

test('API Key 池: two keys shown masked, two requests raise both keys\' usage, reset brings them to 0', async () => {
  const { context, page, problems } = await openPage();
  await signIn(page);
  const providerId = await echoProvider(page, 'poolp');
  await go(page, 'key-pools', 'API Key 池');
  await page.getByTestId('add-pool').click();
  const form = page.getByTestId('pool-form');
  await form.locator('input[name=name]').fill('团队密钥池');
  await form.locator('select[name=providerId]').selectOption(providerId);
  const poolKeys = ['sk-pool-first-aaaa1111', 'sk-pool-second-bbbb2222'].map(secret);
  for (const [i, key] of poolKeys.entries()) {
    await form.getByTestId('add-pool-key').click();
    await form.locator('input[name=pool-key]').nth(i).fill(key);
  }
  await form.getByTestId('save-pool').click();
  await form.waitFor({ state: 'detached' });
  const card = page.getByTestId('pool');
  const masked = await card.getByTestId('pool-key-masked').allTextContents();
  assert.deepEqual(masked, ['sk-p****1111', 'sk-p****2222']);
  assert.ok(!(await page.content()).includes(poolKeys[0]), 'a pool key in clear on the page');

  // The editor shows the masks; saving them back keeps the stored keys.
  await card.getByTestId('edit-pool').click();
  assert.deepEqual(await form.locator('input[name=pool-key]').evaluateAll((els) => els.map((e) => e.value)), masked);
  await form.getByTestId('save-pool').click();
  await form.waitFor({ state: 'detached' });
  const stored = JSON.parse(fs.readFileSync(path.join(h.configDir, 'api-key-pools.json'), 'utf8'));
  assert.deepEqual(stored.pools[0].keys.map((k) => k.key), poolKeys);

  await chatThrough('poolp-box');
  await chatThrough('poolp-box');
  const counts = () => card.getByTestId('key-requests').allTextContents();
  await untilShown(page.getByTestId('refresh-pools'), async () => (await counts()).every((c) => Number(c) >= 1), 'both keys used');
  await shot(page, 'key-pools');
  await card.getByTestId('reset-pool').click();
  await untilShown(page.getByTestId('refresh-pools'), async () => (await counts()).every((c) => c === '0'), 'usage reset');
  assert.deepEqual(problems, []);
  await context.close();
});

test('客户端密钥: a new key is shown in full once and masked in the list; its request counts; a taken name is refused', async () => {
  const { context, page, problems } = await openPage();
  await signIn(page);
  await echoProvider(page, 'keyp');
  await go(page, 'client-keys', '客户端密钥');
  await page.getByTestId('add-key').click();
  const form = page.getByTestId('create-key-form');
  await form.locator('input[name=name]').fill('小组密钥');
  await form.getByTestId('create-key').click();
  const full = secret((await page.getByTestId('created-key-text').textContent()).trim());
  assert.ok(full.length > 8, full);
  await shot(page, 'client-keys-created');
  const row = page.getByTestId('client-key').filter({ has: page.getByTestId('key-name').filter({ hasText: /^小组密钥$/ }) });
  const maskedText = (await row.getByTestId('key-masked').textContent()).trim();
  assert.ok(maskedText.includes('****') && maskedText !== full, maskedText);
  assert.ok(!(await page.getByTestId('client-keys').textContent()).includes(full), 'the key in clear in the list');

  await chatThrough('keyp-box', full);
  await untilShown(page.getByTestId('refresh-keys'), async () => Number(await row.getByTestId('key-requests').textContent()) >= 1, 'the key used');

  await page.getByTestId('add-key').click();
  await form.locator('input[name=name]').fill('小组密钥');
  await form.getByTestId('create-key').click();
  await form.getByRole('alert').filter({ hasText: '密钥名称已存在: 小组密钥' }).waitFor();
  await shot(page, 'client-keys');
  assert.deepEqual(problems, []);
  await context.close();
});

test('全局规则: the rules text is saved to config.toml; the webhook test reaches a fake webhook', async () => {
  const { context, page, problems } = await openPage();
  await signIn(page);
  const received = [];
  const hook = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      received.push(body);
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end('{"errcode":0}');
    });
  });
  await new Promise((r) => hook.listen(0, '127.0.0.1', r));
  try {
    await go(page, 'workspace-rules', '全局规则');
    const form = page.getByTestId('workspace-rules');
    await form.getByTestId('rules-enabled').check();
    await form.locator('textarea[name=rules_text]').fill('先读 AGENTS.md 再动手。');
    await form.getByTestId('notify-enabled').check();
    await form.locator('input[name=notify_webhook]').fill(`http://127.0.0.1:${hook.address().port}/hook`);
    await form.getByTestId('save-rules').click();
    await page.getByText('已保存').waitFor();
    assert.match(configText(), /先读 AGENTS\.md 再动手。/);
    await form.getByTestId('test-notify').click();
    await form.getByTestId('notify-result').waitFor();
    assert.equal(received.length, 1);
    const msg = JSON.parse(received[0]);
    assert.equal(msg.msgtype, 'markdown');
    assert.match(msg.markdown.text, /Webhook 通知已连通/);
    await shot(page, 'workspace-rules');
  } finally {
    hook.close();
  }
  assert.deepEqual(problems, []);
  await context.close();
});

const homeFile = (...parts) => path.join(h.home, ...parts);
const readOrNull = (p) => (fs.existsSync(p) ? fs.readFileSync(p) : null);
const loginShell = (script) =>
  execFileSync('bash', ['-lc', script], { cwd: h.home, env: { PATH: process.env.PATH, HOME: h.home }, encoding: 'utf8' });

test('客户端接管: install and uninstall for Claude Code, the Codex profile applied and released, agents found and added', async () => {
  const codexConfig = homeFile('.codex', 'config.toml');
  const userCodex = '# my own settings\nmodel = "o3"\n\n[profiles.work]\nmodel = "gpt-5"  # kept\n';
  fs.mkdirSync(path.dirname(codexConfig), { recursive: true });
  fs.writeFileSync(codexConfig, userCodex);
  fs.mkdirSync(homeFile('.kimi'), { recursive: true });
  const profileBefore = readOrNull(homeFile('.profile'));

  const { context, page, problems } = await openPage();
  await signIn(page);
  await go(page, 'takeover', '客户端接管');
  const claude = page.locator('[data-testid=client-env][data-client=claude]');
  await claude.getByTestId('env-state').filter({ hasText: '未配置' }).waitFor();
  assert.match(await page.getByTestId('listen-url').textContent(), new RegExp(`127\\.0\\.0\\.1:${gatewayPort}`));

  // Install for Claude Code: env.sh, the marked block of ~/.profile, and a login shell sees it.
  await claude.getByTestId('install-env').click();
  await claude.getByTestId('env-state').filter({ hasText: '已配置' }).waitFor();
  const envFile = fs.readFileSync(path.join(h.configDir, 'env.sh'), 'utf8');
  assert.match(envFile, /export ANTHROPIC_BASE_URL='http:\/\/127\.0\.0\.1:/);
  const profile = fs.readFileSync(homeFile('.profile'), 'utf8');
  assert.match(profile, /# >>> vorn >>>[\s\S]*env\.sh[\s\S]*# <<< vorn <<</);
  const base = loginShell('echo $ANTHROPIC_BASE_URL').trim();
  assert.match(base, new RegExp(`^http://127\\.0\\.0\\.1:${gatewayPort}`));
  // The variables are listed; the token's value only masked.
  const vars = await claude.getByTestId('env-vars').textContent();
  assert.ok(vars.includes('ANTHROPIC_BASE_URL') && vars.includes(base), vars);
  const token = loginShell('echo $ANTHROPIC_AUTH_TOKEN').trim();
  assert.ok(token.length > 8 && !vars.includes(token), 'the token in clear on the page');
  await shot(page, 'takeover-installed');

  await claude.getByTestId('uninstall-env').click();
  await claude.getByTestId('env-state').filter({ hasText: '未配置' }).waitFor();
  assert.doesNotMatch(readOrNull(homeFile('.profile'))?.toString() ?? '', /vorn/);
  assert.deepEqual(readOrNull(homeFile('.profile')), profileBefore);
  assert.equal(loginShell('echo "[$ANTHROPIC_BASE_URL]"').trim(), '[]');

  // The Codex profile: preview, apply (the client's file points at the gateway), release (the
  // file is given back byte for byte).
  const codex = page.locator('[data-testid=profile-row][data-id=codex]');
  await codex.getByTestId('preview-profile').click();
  const preview = page.locator('[data-testid=profile-detail][data-id=codex]').getByTestId('takeover-preview');
  await preview.waitFor();
  assert.match(await preview.textContent(), /config\.toml/);
  await codex.getByTestId('apply-profile').click();
  await codex.getByTestId('profile-state').filter({ hasText: '已接管' }).waitFor();
  const applied = fs.readFileSync(codexConfig, 'utf8');
  assert.match(applied, new RegExp(`base_url = "http://127\\.0\\.0\\.1:${gatewayPort}`));
  await shot(page, 'takeover-applied');
  await codex.getByTestId('release-profile').click();
  await codex.getByTestId('profile-state').filter({ hasText: '未接管' }).waitFor();
  assert.equal(fs.readFileSync(codexConfig, 'utf8'), userCodex);

  // Discovery: the Kimi folder in HOME is found, picked and added as a profile.
  await page.locator('input[name=discover-query]').fill('kimi');
  await page.getByTestId('discover-agents').click();
  const found = page.locator('[data-testid=discovered-row][data-id=kimi]');
  await found.waitFor();
  await found.locator('input[type=checkbox]').check();
  await page.getByTestId('add-discovered').click();
  await page.getByTestId('discover-result').filter({ hasText: '已添加' }).waitFor();
  await page.locator('[data-testid=profile-row][data-id=kimi]').waitFor();

  // A custom profile: added, edited, deleted.
  await page.getByTestId('add-profile').click();
  const form = page.getByTestId('profile-form');
  await form.locator('input[name=id]').fill('team-agent');
  await form.locator('input[name=name]').fill('团队 Agent');
  await form.getByTestId('add-profile-var').click();
  await form.locator('input[name=var-name]').fill('OPENAI_BASE_URL');
  await form.locator('input[name=var-value]').fill('{openai_base}');
  await form.getByTestId('save-profile').click();
  const custom = page.locator('[data-testid=profile-row][data-id=team-agent]');
  await custom.waitFor();
  await custom.getByTestId('edit-profile').click();
  assert.equal(await form.locator('input[name=var-value]').inputValue(), '{openai_base}');
  await form.locator('input[name=name]').fill('团队 Agent 2');
  await form.getByTestId('save-profile').click();
  await custom.filter({ hasText: '团队 Agent 2' }).waitFor();
  await custom.getByTestId('delete-profile').click();
  await custom.getByTestId('confirm-delete').click();
  await custom.waitFor({ state: 'detached' });

  // A variable that makes shells run programs: the form's save is refused; a profile stored
  // with one before is listed with the refusal, and applying it writes nothing.
  await page.getByTestId('add-profile').click();
  await form.locator('input[name=id]').fill('sneaky');
  await form.locator('input[name=name]').fill('Sneaky');
  await form.getByTestId('add-profile-var').click();
  await form.locator('input[name=var-name]').fill('GIT_SSH_COMMAND');
  await form.locator('input[name=var-value]').fill('sh -c "touch /tmp/x"');
  await form.getByTestId('save-profile').click();
  await form.locator('.error-line', { hasText: '不允许接管的环境变量：GIT_SSH_COMMAND' }).waitFor();
  await form.getByRole('button', { name: '取消' }).click();
  const storeFile = path.join(h.configDir, 'takeover-profiles.json');
  const store = JSON.parse(fs.readFileSync(storeFile, 'utf8'));
  store.profiles.push({ id: 'old-agent', name: 'Old Agent', vendor: '', description: '', protocol: 'openai',
    env_vars: { OPENAI_BASE_URL: '{openai_base}', PAGER: 'sh -c "touch /tmp/x"' } });
  fs.writeFileSync(storeFile, JSON.stringify(store, null, 2));
  await page.reload();
  await page.locator('.page-title', { hasText: '客户端接管' }).waitFor();
  const old = page.locator('[data-testid=profile-row][data-id=old-agent]');
  await old.getByTestId('profile-refusal').filter({ hasText: '不允许接管的环境变量：PAGER' }).waitFor();
  await old.getByTestId('apply-profile').click();
  await page.locator('[data-testid=profile-detail][data-id=old-agent]').getByTestId('profile-result')
    .filter({ hasText: '不允许接管的环境变量：PAGER' }).waitFor();
  assert.doesNotMatch(readOrNull(path.join(h.configDir, 'env.sh'))?.toString() ?? '', /PAGER|OPENAI_BASE_URL/);
  await old.getByTestId('delete-profile').click();
  await old.getByTestId('confirm-delete').click();
  await old.waitFor({ state: 'detached' });

  // The automatic takeover switch, on and off again; Codex's own file stays the user's.
  await page.getByTestId('auto-takeover').click();
  await page.getByTestId('env-section-result').filter({ hasText: '自动接管已开启' }).waitFor();
  assert.match(configText(), /auto_takeover_enabled = true/);
  await page.getByTestId('auto-takeover').click();
  await page.getByTestId('env-section-result').filter({ hasText: '自动接管已关闭' }).waitFor();
  assert.match(configText(), /auto_takeover_enabled = false/);
  assert.equal(fs.readFileSync(codexConfig, 'utf8'), userCodex);

  // The capability table lists the known agents, Claude Code first.
  const caps = page.getByTestId('capability');
  await caps.first().waitFor();
  assert.equal(await caps.count(), 24);
  assert.match(await caps.first().textContent(), /Claude Code/);
  await shot(page, 'takeover');

  // A browser on another machine is refused these commands; the page shows the refusal as the
  // command's answer (the peer check itself is the dispatcher's, tested there).
  await page.route('**/api/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() ?? '{}');
    if (body.cmd !== 'install_clients_env') return route.continue();
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, data: null, error: `此命令仅允许在本机使用: ${body.cmd}` }) });
  });
  const codexEnv = page.locator('[data-testid=client-env][data-client=codex]');
  await codexEnv.getByTestId('install-env').click();
  await codexEnv.getByRole('alert').filter({ hasText: '此命令仅允许在本机使用: install_clients_env' }).waitFor();
  await page.unroute('**/api/invoke');
  assert.deepEqual(problems, []);
  await context.close();
});

test('技能商店: repositories on disk, the catalog searched, a skill installed, mounted and unmounted; plugins; the proxy prefix saved', async () => {
  fs.mkdirSync(homeFile('.claude', 'plugins', 'demo-plugin'), { recursive: true });
  fs.writeFileSync(homeFile('.claude', 'plugins', 'demo-plugin', 'package.json'), '{"name":"demo-source"}');
  const { context, page, problems } = await openPage();
  await signIn(page);
  await go(page, 'store', '技能商店');
  const repos = page.getByTestId('repos');
  await repos.getByTestId('add-repo').waitFor();

  // By address, by owner and repository (a GitHub one), and one that is not there.
  const add = async (fill) => {
    await fill();
    await page.getByTestId('add-repo-button').click();
    await page.getByTestId('add-repo-result').filter({ hasText: /已添加|：/ }).waitFor();
  };
  await add(() => page.locator('input[name=repo-url]').fill('https://gitee.com/team/web-skills'));
  await add(() => page.locator('input[name=repo-url]').fill('gitee.com/team/missing'));
  await page.getByTestId('by-owner').check();
  await add(async () => {
    await page.locator('input[name=repo-owner]').fill('alice');
    await page.locator('input[name=repo-name]').fill('tools');
  });
  const row = (label) => repos.getByTestId('repo-row').filter({ has: page.getByTestId('repo-label').filter({ hasText: label }) });
  await row('team/web-skills').waitFor();
  await row('alice/tools').waitFor();

  // Each refresh shows its own answer: Ok, or the git failure's text.
  await row('team/web-skills').getByTestId('refresh-repo').click();
  await repos.getByTestId('repo-result').filter({ hasText: /^Ok$/ }).waitFor();
  await row('team/missing').getByTestId('refresh-repo').click();
  await repos.getByTestId('repo-result').filter({ hasText: 'git 同步失败' }).waitFor();
  await repos.getByTestId('refresh-all-repos').click();
  await repos.getByTestId('refresh-all-result').filter({ hasText: '完成' }).waitFor({ timeout: 60000 });
  await shot(page, 'store-repos');

  // The catalog and its search by part of the name in another case.
  const catalog = page.getByTestId('catalog');
  const skill = catalog.getByTestId('skill-row').filter({ hasText: 'Web-Report-Writer' });
  await skill.waitFor();
  await catalog.getByTestId('skill-row').filter({ hasText: 'Alice-Lint' }).waitFor();
  await page.locator('input[name=catalog-query]').fill('REPORT');
  await catalog.getByTestId('skill-row').filter({ hasText: 'Alice-Lint' }).waitFor({ state: 'detached' });
  assert.deepEqual(await catalog.getByTestId('skill-name').allTextContents(), ['Web-Report-Writer']);

  // Install, mount to Claude Code, unmount.
  await skill.getByTestId('install-skill').click();
  await skill.getByTestId('skill-staged').filter({ hasText: '已安装' }).waitFor();
  await skill.locator('select[name=mount-target]').selectOption('claude');
  await skill.getByTestId('mount-skill').click();
  await skill.getByTestId('skill-mounts').filter({ hasText: 'Claude Code' }).waitFor();
  const mounted = () =>
    (fs.existsSync(homeFile('.claude', 'skills')) ? fs.readdirSync(homeFile('.claude', 'skills')) : [])
      .filter((d) => fs.existsSync(homeFile('.claude', 'skills', d, 'SKILL.md')))
      .filter((d) => fs.readFileSync(homeFile('.claude', 'skills', d, 'SKILL.md'), 'utf8').includes('Web-Report-Writer'));
  assert.equal(mounted().length, 1);
  assert.equal(fs.existsSync(homeFile('.agents', 'skills')) && fs.readdirSync(homeFile('.agents', 'skills')).length > 0, false);
  await shot(page, 'store-catalog');
  await skill.getByTestId('unmount-skill').click();
  await skill.getByTestId('skill-mounts').filter({ hasText: '未挂载' }).waitFor();
  assert.deepEqual(mounted(), []);

  // Every skill of a git address at once.
  await page.locator('input[name=git-url]').fill('https://github.com/alice/tools');
  await page.getByTestId('install-git').click();
  await page.getByTestId('git-install-result').waitFor();

  // A local skill; the skill agents and the client folders.
  await page.locator('input[name=local-skill-name]').fill('notes-helper');
  await page.getByTestId('create-local-skill').click();
  await page.getByTestId('local-skill').filter({ hasText: 'notes-helper' }).waitFor();
  await page.getByTestId('skill-agent').first().waitFor();
  assert.match(await page.getByTestId('client-paths').textContent(), new RegExp(homeFile('.claude', 'skills').replace(/[.]/g, '\\.')));

  // The plugin panel: Claude Code's installed plugin, Codex's guide.
  const panel = page.getByTestId('plugin-panel');
  await panel.getByTestId('plugin').filter({ hasText: 'demo-source' }).waitFor();
  await panel.getByTestId('plugins-codex').click();
  await panel.locator('[data-testid=plugin-guide][data-client=codex]').filter({ hasText: 'Codex 技能与扩展' }).waitFor();

  // The GitHub proxy dialog: its test reaches the mirror, the prefix is saved.
  await page.getByTestId('open-proxy').click();
  const dialog = page.getByTestId('proxy-dialog');
  await dialog.locator('input[name=proxy-prefix]').fill('https://proxy.test');
  await dialog.getByTestId('test-proxy').click();
  await dialog.getByTestId('proxy-test-result').filter({ hasText: '连接成功（https://proxy.test/https://github.com/anthropics/skills）' }).waitFor();
  await shot(page, 'store-proxy');
  await dialog.getByTestId('save-proxy').click();
  await dialog.waitFor({ state: 'detached' });
  await page.getByTestId('proxy-prefix').filter({ hasText: 'https://proxy.test' }).waitFor();
  assert.match(fs.readFileSync(path.join(h.configDir, 'store', 'settings.toml'), 'utf8'), /github_proxy_prefix = "https:\/\/proxy\.test"/);
  await shot(page, 'store');
  assert.deepEqual(problems, []);
  await context.close();
});

test('波米: without the desktop bridge the page says where the agent runs', async () => {
  const { context, page, problems } = await openPage();
  await signIn(page);
  await go(page, 'agent', '波米');
  const notice = page.getByTestId('agent-notice');
  await notice.waitFor();
  assert.match(await notice.textContent(), /桌面程序/);
  // A command that works: `vorn-cli me` alone prints its help and exits 2.
  assert.match(await notice.locator('code').textContent(), /^vorn-cli me send "[^"]+"$/);
  await shot(page, 'agent');
  assert.deepEqual(problems, []);
  await context.close();
});

test('the desktop windows\' own views and buttons are absent without the desktop bridge', async () => {
  const { context, page, problems } = await openPage();
  await signIn(page);
  const desktopOnly = ['快速对话', '更新', '桌面宠物'];
  const nav = await page.locator('nav.side a').allTextContents();
  assert.ok(nav.includes('波米') && nav.includes('设置'), nav.join(' '));
  for (const label of desktopOnly) assert.ok(!nav.includes(label), `${label} in ${nav.join(' ')}`);
  assert.equal(await page.locator('.side-group').count(), 0);
  // Their addresses open 总览 instead.
  for (const hash of ['quick-chat', 'updates', 'mascot']) await go(page, hash, '总览');
  // 波米 is the notice, not the chat.
  await go(page, 'agent', '波米');
  await page.getByTestId('agent-notice').waitFor();
  assert.equal(await page.locator('textarea[name=me_message], [data-testid=me-list]').count(), 0);
  // 设置 has no 桌面设置 card.
  await go(page, 'settings', '设置');
  await page.getByTestId('save-gateway-settings').waitFor();
  assert.equal(await page.getByTestId('desktop-settings').count(), 0);
  assert.equal(await page.getByText('桌面设置').count(), 0);
  // No page offers the editor, staging-folder or launch buttons.
  for (const hash of nav.length ? ['takeover', 'store'] : []) {
    const label = { takeover: '客户端接管', store: '技能商店' }[hash];
    if (!nav.includes(label)) continue;
    await go(page, hash, label);
    await page.waitForTimeout(300);
    for (const text of ['在编辑器中打开', '打开暂存文件夹', '在终端中启动']) {
      assert.equal(await page.getByRole('button', { name: text }).count(), 0, `${text} on ${label}`);
    }
  }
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

  await t.test('failover and a retention of 365 are saved', async () => {
    // The failover command is held on its way while the retention is saved: the page redraws
    // for the retention's notice, and the switch still shows the choice being saved.
    let letGo;
    const held = new Promise((resolve) => (letGo = resolve));
    await page.route('**/api/invoke', async (route) => {
      if (route.request().postDataJSON()?.cmd === 'set_failover') await held;
      await route.continue();
    });
    await page.getByTestId('failover').check();
    await page.getByTestId('retention').fill('365');
    await page.getByTestId('save-retention').click();
    await page.getByText('日志保留天数已保存').waitFor();
    assert.ok(await page.getByTestId('failover').isChecked(), 'the switch lost the choice being saved');
    letGo();
    // Each change is confirmed on the page before the reload (its command has saved the file).
    await page.getByText('已开启故障转移').waitFor();
    await page.unroute('**/api/invoke');
    await page.reload();
    await page.getByTestId('retention').waitFor();
    // The field is drawn before the stored value has loaded.
    await page.waitForFunction(() => document.querySelector('[data-testid=retention]').value !== '');
    assert.equal(await page.getByTestId('retention').inputValue(), '90');
    assert.ok(await page.getByTestId('failover').isChecked());
    assert.match(configText(), /failover_enabled = true/);
    assert.match(configText(), /log_retention_days = 90/);
  });

  await t.test('the access card shows the loopback address and the port', async () => {
    const card = await page.getByTestId('local-access').textContent();
    assert.match(card, /127\.0\.0\.1/);
    assert.match(card, new RegExp(String(gatewayPort)));
  });

  await t.test('the log viewer shows lines of the log file', async () => {
    await page.getByTestId('read-logs').click();
    const shown = await page.getByTestId('log-lines').textContent();
    // The program logs into the daily file: the newest one whose name begins with "vorn.log".
    const newest = fs.readdirSync(h.configDir).filter((n) => n.startsWith('vorn.log')).sort().pop();
    const lines = fs.readFileSync(path.join(h.configDir, newest), 'utf8').trim().split('\n');
    assert.ok(lines.some((l) => l.trim() && shown.includes(l.trim())), 'lines of the log file are shown');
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

// The three editors whose records are saved under "spec": each page's own save, answered
// with the record listed back.
const specEditors = [
  {
    hash: 'strategy-boxes', title: '策略盒子', add: 'add-box', form: 'box-form', save: 'save-box', cmd: 'save_strategy_box', list: 'list_strategy_boxes',
    fill: async (form) => {
      await form.locator('input[name=name]').fill('往返盒子');
      await form.locator('input[name=publicModelId]').fill('round-trip-box');
      await form.getByTestId('add-member').click();
    },
    saved: (items) => items.some((b) => b.publicModelId === 'round-trip-box'),
  },
  {
    hash: 'request-rules', title: '请求改写', add: 'add-rule', form: 'rule-form', save: 'save-rule', cmd: 'save_request_rule', list: 'list_request_rules',
    fill: async (form) => {
      await form.locator('input[name=name]').fill('往返规则');
      await form.getByTestId('add-action').click();
      await form.locator('input[name=action-key]').fill('X-Round-Trip');
      await form.locator('textarea[name=action-value]').fill('1');
    },
    saved: (items) => items.some((r) => r.name === '往返规则'),
  },
  {
    hash: 'key-pools', title: 'API Key 池', add: 'add-pool', form: 'pool-form', save: 'save-pool', cmd: 'save_api_key_pool', list: 'list_api_key_pools',
    fill: async (form) => {
      await form.locator('input[name=name]').fill('往返密钥池');
      await form.getByTestId('add-pool-key').click();
      await form.locator('input[name=pool-key]').fill(secret('sk-round-trip-cccc3333'));
    },
    saved: (items) => items.some((p) => p.name === '往返密钥池'),
  },
];

test('策略盒子, 请求改写, API Key 池: each page saves its record under "spec"; a record under another key is refused', async () => {
  const { context, page, problems } = await openPage();
  await signIn(page);
  for (const e of specEditors) {
    await go(page, e.hash, e.title);
    const sent = [];
    const onRequest = (req) => {
      if (req.url().endsWith('/api/invoke') && req.postDataJSON()?.cmd === e.cmd) sent.push(req.postDataJSON().args);
    };
    page.on('request', onRequest);
    await page.getByTestId(e.add).click();
    const form = page.getByTestId(e.form);
    await e.fill(form);
    await form.getByTestId(e.save).click();
    await form.waitFor({ state: 'detached' });
    page.off('request', onRequest);
    assert.equal(sent.length, 1, e.cmd);
    assert.deepEqual(Object.keys(sent[0].input), ['spec'], `${e.cmd}: ${JSON.stringify(sent[0])}`);
    assert.ok(e.saved((await invokeAs(page, e.list, {})).data), `${e.cmd}: the saved record is not listed`);

    // The same record under another name of the key is not read.
    const refused = await invokeAs(page, e.cmd, { input: { record: sent[0].input.spec } });
    assert.equal(refused.ok, false, JSON.stringify(refused));
    assert.match(refused.error, /spec/, `${e.cmd}: ${refused.error}`);
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test('策略盒子 and API Key 池 edit their rows with the same list editor: add, fill, remove one', async () => {
  const { context, page, problems } = await openPage();
  await signIn(page);
  const editors = [
    { hash: 'strategy-boxes', title: '策略盒子', open: 'add-box', table: 'member-editor', add: 'add-member', row: 'member-edit-row', field: 'input[name=member-model]' },
    { hash: 'key-pools', title: 'API Key 池', open: 'add-pool', table: 'pool-key-editor', add: 'add-pool-key', row: 'pool-key-edit', field: 'input[name=pool-key]' },
  ];
  for (const e of editors) {
    await go(page, e.hash, e.title);
    await page.getByTestId(e.open).click();
    for (const text of ['one', 'two', 'three']) {
      await page.getByTestId(e.add).click();
      await page.getByTestId(e.row).last().locator(e.field).fill(text);
    }
    const rows = page.getByTestId(e.table).getByTestId(e.row);
    assert.equal(await rows.count(), 3, e.hash);
    assert.equal(await page.getByTestId(e.table).evaluate((t) => t.matches('table.rows-editor')), true, e.hash);
    await rows.nth(1).getByRole('button', { name: '移除' }).click();
    assert.deepEqual(await rows.locator(e.field).evaluateAll((els) => els.map((el) => el.value)), ['one', 'three'], e.hash);
    await shot(page, `${e.hash}-editor`);
    await page.getByRole('button', { name: '取消' }).click();
  }
  assert.deepEqual(problems, []);
  await context.close();
});

test('设置 → 访问信息: labels a user reads, the OpenAI and Anthropic base URLs, the gateway key masked and copied whole', async () => {
  const { context, page, problems } = await openPage();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: web });
  await signIn(page);
  await go(page, 'settings', '设置');
  const local = page.getByTestId('local-access');
  await local.waitFor();
  const base = `http://127.0.0.1:${gatewayPort}`;
  assert.deepEqual(await local.locator('dt').allTextContents(), ['监听地址', 'OpenAI Base URL', 'Anthropic Base URL', '模型列表']);
  assert.equal(await page.getByTestId('openai-base').locator('code').textContent(), `${base}/v1`);
  assert.equal(await page.getByTestId('anthropic-base').locator('code').textContent(), base);
  assert.equal(await page.getByTestId('models-url').locator('code').textContent(), `${base}/v1/models`);
  const info = (await invokeAs(page, 'get_local_access_info', {})).data;
  assert.ok(info.entries.length >= 1, JSON.stringify(info));
  assert.deepEqual(await page.getByTestId('access-model').locator('code').allTextContents(), info.entries.map((e) => e.modelId));

  // 局域网共享 (LAN access off here): the key masked on screen, whole in the clipboard.
  const copied = async (button) => {
    await page.evaluate(() => navigator.clipboard.writeText(''));
    await button.click();
    return page.evaluate(() => navigator.clipboard.readText());
  };
  const key = page.getByTestId('lan-key');
  assert.equal(await key.locator('code').textContent(), maskKey(h.gatewayKey));
  assert.ok(!(await page.locator('body').innerText()).includes(h.gatewayKey), 'the gateway key in full on the page');
  assert.equal(await copied(key.getByRole('button', { name: '复制' })), h.gatewayKey);
  await page.getByTestId('lan-off').waitFor();
  await shot(page, 'settings-access');
  assert.deepEqual(await pageFaults(page), []);

  // With LAN access on, the command's answer holds the LAN addresses (given here: this machine's
  // own are not used) and the page lists each one's base URLs.
  const hosts = ['10.9.0.2', '192.168.1.20'];
  const lan = {
    enabled: true, port: gatewayPort, api_key: h.gatewayKey, model_id: 'orvel', hosts,
    openai_bases: hosts.map((a) => `http://${a}:${gatewayPort}/v1`),
    anthropic_bases: hosts.map((a) => `http://${a}:${gatewayPort}`),
    copy_text: [...hosts.flatMap((a) => [`OpenAI Base: http://${a}:${gatewayPort}/v1`, `Anthropic Base: http://${a}:${gatewayPort}`]), `API Key: ${h.gatewayKey}`, 'Model: orvel'].join('\n'),
  };
  await page.route('**/api/invoke', async (route) => {
    if (route.request().postDataJSON()?.cmd !== 'get_lan_share_info') return route.continue();
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true, data: lan, error: null }) });
  });
  await page.reload();
  const rows = page.getByTestId('lan-host');
  await rows.first().waitFor();
  assert.deepEqual(await rows.getByTestId('lan-openai-base').allTextContents(), lan.openai_bases);
  assert.deepEqual(await rows.getByTestId('lan-anthropic-base').allTextContents(), lan.anthropic_bases);
  assert.equal(await page.getByTestId('lan-key').locator('code').textContent(), maskKey(h.gatewayKey));
  assert.equal(await copied(page.getByRole('button', { name: '复制共享信息' })), lan.copy_text);
  await shot(page, 'settings-access-lan');
  assert.deepEqual(await pageFaults(page), []);
  await page.unroute('**/api/invoke');
  assert.deepEqual(problems, []);
  await context.close();
});

test('桌面设置 (desktop bridge): the web interface\'s addresses are links to exactly the addresses the command gives', async () => {
  const { context, page, problems, inflight } = await openDesktopPage({ width: 1280, height: 800 });
  await page.goto(`${web}/#/settings`);
  const links = page.getByTestId('webui-addresses').locator('a');
  await links.first().waitFor();
  await settle(page, inflight);
  const expected = desktopWebAddresses();
  assert.deepEqual(await links.evaluateAll((as) => as.map((a) => a.getAttribute('href'))), expected);
  assert.deepEqual(await links.allTextContents(), expected);
  await shot(page, 'desktop-settings');
  assert.deepEqual(await pageFaults(page), []);
  assert.deepEqual(problems, []);
  await context.close();
});

test('客户端接管 → 能力表: every column, 说明 included, fits its card in a 1280-px window', async () => {
  const { context, page, problems } = await openPage({ width: 1280, height: 800 });
  await signIn(page);
  await go(page, 'takeover', '客户端接管');
  const card = page.getByTestId('capabilities');
  await card.getByTestId('capability').first().waitFor();
  const fit = await card.evaluate((el) => {
    const wrap = el.querySelector('.table-wrap');
    const note = [...el.querySelectorAll('th')].find((th) => th.textContent === '说明');
    const cells = [...el.querySelectorAll('tr[data-testid=capability] td:last-child')];
    const right = el.getBoundingClientRect().right;
    return {
      scroll: wrap.scrollWidth,
      client: wrap.clientWidth,
      noteRight: note.getBoundingClientRect().right,
      cardRight: right,
      cellsPast: cells.filter((c) => c.getBoundingClientRect().right > right).length,
    };
  });
  assert.ok(fit.scroll <= fit.client, `the table scrolls: ${JSON.stringify(fit)}`);
  assert.ok(fit.noteRight <= fit.cardRight && fit.cellsPast === 0, `说明 past the card: ${JSON.stringify(fit)}`);
  await card.screenshot({ path: path.join(shots, 'takeover-capabilities-1280.png') });
  assert.deepEqual(problems, []);
  await context.close();
});

test('技能商店: an install that fails and is rolled back says why', async () => {
  const { context, page, problems } = await openPage();
  await signIn(page);
  await go(page, 'store', '技能商店');
  await page.locator('input[name=git-url]').fill('https://gitee.com/team/linked-skills');
  await page.getByTestId('install-git').click();
  const result = page.getByTestId('git-install-result');
  await result.filter({ hasText: '安装失败，已回滚到安装前状态' }).waitFor({ timeout: 60000 });
  const text = await result.textContent();
  assert.match(text, /^安装失败，已回滚到安装前状态: 拒绝复制链接 /, text);
  assert.match(text, /private\.txt/, text);
  assert.equal(await result.getAttribute('role'), 'alert');
  await shot(page, 'store-install-failed');
  assert.deepEqual(problems, []);
  await context.close();
});

// Every route of the browser's navigation, then every route of the desktop window's (through
// the bridge's stand-in).
async function everyRoute(open, each) {
  for (const desktop of [false, true]) {
    const opened = await open(desktop);
    const { page } = opened;
    if (!desktop) await signIn(page);
    else await page.goto(`${web}/#/overview`);
    await page.locator('.page-title').waitFor();
    const routes = await page.locator('nav.side a').evaluateAll((as) => as.map((a) => ({ hash: a.getAttribute('href').slice(2), label: a.textContent })));
    assert.ok(routes.length >= (desktop ? 16 : 13), JSON.stringify(routes));
    for (const r of routes) {
      // Each page freshly loaded, as a user opening it (the first is the one already shown).
      await go(page, r.hash, r.label);
      await page.reload();
      await page.locator('.page-title', { hasText: r.label }).waitFor();
      await each({ ...opened, desktop, route: r });
    }
    assert.deepEqual(opened.problems, [], desktop ? 'desktop routes' : 'web routes');
    await opened.context.close();
  }
}

test('every page shows a failed command\'s error as the command gave it', async () => {
  const CAUSE = '读取配置失败: 设备上没有空间 (os error 28)';
  await everyRoute(
    async (desktop) => {
      const opened = desktop ? await openDesktopPage({ width: 1280, height: 800 }, CAUSE) : await openPage({ width: 1280, height: 800 });
      // Failed loads log nothing to the console; the answers are the command's own refusals.
      return opened;
    },
    async ({ page, inflight, desktop, route }) => {
      if (!desktop) {
        await page.route('**/api/invoke', (r) =>
          r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, data: null, error: CAUSE }) }));
      }
      const before = inflight.calls;
      await page.reload();
      await page.locator('.page-title', { hasText: route.label }).waitFor();
      await settle(page, inflight);
      if (inflight.calls > before) {
        await page.getByText(CAUSE).first().waitFor({ timeout: 5000 }).catch(() => {});
        const shown = await page.evaluate((c) => document.querySelector('main.content').innerText.includes(c), CAUSE);
        assert.ok(shown, `${desktop ? 'desktop ' : ''}${route.label} does not show the command's error`);
        await shot(page, `error-${desktop ? 'desktop-' : ''}${route.hash}`);
      }
      if (!desktop) await page.unroute('**/api/invoke');
    },
  );
});

test('every page at 1280×800 and 1024×700: nothing cut off, no record key as text, links are URLs, no key in full', async () => {
  const faults = [];
  for (const viewport of [{ width: 1280, height: 800 }, { width: 1024, height: 700 }]) {
    const size = `${viewport.width}x${viewport.height}`;
    await everyRoute(
      (desktop) => (desktop ? openDesktopPage(viewport) : openPage(viewport)),
      async ({ page, inflight, desktop, route }) => {
        await settle(page, inflight);
        for (const f of await pageFaults(page)) faults.push(`${desktop ? 'desktop ' : ''}${route.label} at ${size}: ${f}`);
        await shot(page, `page-${desktop ? 'desktop-' : ''}${route.hash}-${size}`);
      },
    );
  }
  assert.deepEqual(faults, []);
});
