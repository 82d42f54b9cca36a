#!/usr/bin/env node
// The real clients against the gateway: Claude Code (`claude -p`) and the Codex CLI
// (`codex exec`), pinned in package.json and installed by `npm ci`, taken over with
// `vorn-cli env` in a temp home, the standalone fake upstream as the one provider.
//
//   node tests/clients/run.mjs --build-dir BUILD [--keep]
//
// Every address the clients are given is on loopback; their other traffic goes to a proxy on
// a closed loopback port, so nothing leaves this machine. Exit status 0 when every check
// holds, 1 otherwise.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { freePort } from '../compat/harness.mjs';
import { chatStream } from '../compat/upstream.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const FAKE_TEXT = 'Hello from the fake upstream';

function parseArgs(argv) {
  const args = { buildDir: null, keep: false };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--build-dir') args.buildDir = argv[++i];
    else if (argv[i] === '--keep') args.keep = true;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!args.buildDir) throw new Error('--build-dir is required');
  return args;
}

const failures = [];
function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) {
    failures.push(what);
    if (detail) console.log(String(detail).split('\n').map((l) => '     ' + l).join('\n'));
  }
  return ok;
}

function readOrNull(p) {
  try {
    return fs.readFileSync(p);
  } catch {
    return null;
  }
}

function sameBytes(a, b) {
  if (a === null || b === null) return a === b;
  return Buffer.compare(a, b) === 0;
}

function run(program, args, env, { cwd, timeoutMs = 180000 } = {}) {
  const r = spawnSync(program, args, { env, cwd, encoding: 'utf8', timeout: timeoutMs, stdio: ['ignore', 'pipe', 'pipe'] });
  return { status: r.status, signal: r.signal, out: r.stdout ?? '', err: r.stderr ?? '', error: r.error };
}

function startUpstream(program, scenario, log, tmp) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ['--scenario', scenario, '--log', log, '--host', '127.0.0.1', '--port', '0'], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const err = fs.createWriteStream(path.join(tmp, 'fake-upstream.err'));
    child.stderr.pipe(err);
    let buffered = '';
    const timer = setTimeout(() => reject(new Error('fake-upstream printed no port')), 15000);
    child.stdout.on('data', (chunk) => {
      buffered += chunk.toString('utf8');
      const m = /^(\d+)\s*$/m.exec(buffered);
      if (m) {
        clearTimeout(timer);
        resolve({ child, origin: `http://127.0.0.1:${m[1]}` });
      }
    });
    child.once('exit', (code) => reject(new Error(`fake-upstream exited (${code})`)));
  });
}

function upstreamRequests(log) {
  const text = readOrNull(log)?.toString('utf8') ?? '';
  return text
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l))
    .filter((e) => typeof e.path === 'string');
}

function configText(port, origin) {
  return [
    'host = "127.0.0.1"',
    `port = ${port}`,
    'failover_enabled = false',
    'active_provider_id = "fake"',
    'autostart = false',
    'port_fallback_enabled = false',
    'gateway_watchdog_enabled = false',
    'allow_lan_access = false',
    'gateway_client_api_key = "mint-proxy-tok"',
    'anthropic_access_mode = "auto"',
    'free_models_fetch_and_test = false',
    '',
    '[workspace_rules]',
    'enabled = false',
    'docs_enabled = false',
    '',
    '[[providers]]',
    'id = "fake"',
    'name = "Fake upstream"',
    'provider = "custom"',
    `base_url = "${origin}/v1"`,
    'api_key = "sk-fake-upstream-key"',
    'model_name = "up-model"',
    'protocol = "openai"',
    'enabled = true',
    'status = "Unknown"',
    'auto_adapt_base_url = false',
    'tool_text_retry_enabled = false',
    '',
  ].join('\n');
}

function primaryUsage(configDir) {
  const text = readOrNull(path.join(configDir, 'client-keys.json'));
  if (!text) return {};
  const file = JSON.parse(text.toString('utf8'));
  const keys = Array.isArray(file) ? file : (file.keys ?? []);
  return keys.find((k) => k.primary)?.usage ?? {};
}

function primaryRequestCount(configDir) {
  const usage = primaryUsage(configDir);
  return usage.request_count ?? usage.requestCount ?? 0;
}

// The client labels the primary key counted requests for.
function primaryClientLabels(configDir) {
  return (primaryUsage(configDir).clients ?? []).map((c) => c.label);
}

async function stopPid(pid) {
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    return;
  }
  for (let i = 0; i < 200; i++) {
    try {
      process.kill(pid, 0);
    } catch {
      return;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  try {
    process.kill(pid, 'SIGKILL');
  } catch {}
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const claudeBinary = path.join(ROOT, 'node_modules', '@anthropic-ai', `claude-code-linux-${process.arch}`, 'claude');
  const codexEntry = path.join(ROOT, 'node_modules', '@openai', 'codex', 'bin', 'codex.js');
  for (const p of [claudeBinary, codexEntry]) {
    if (!fs.existsSync(p)) throw new Error(`${p} is missing: run scripts/install-deps (npm ci)`);
  }
  const vornCli = path.join(args.buildDir, 'vorn-cli');

  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-clients-'));
  const home = path.join(tmp, 'home');
  const configDir = path.join(home, '.vorn');
  fs.mkdirSync(configDir, { recursive: true, mode: 0o700 });
  let upstream = null;
  try {
    // The user's machine: Debian's skeleton shell files, the clients in ~/.local/bin (which
    // the skeleton .profile puts on PATH), an opencode configuration and a Codex one.
    for (const f of ['.profile', '.bashrc']) fs.copyFileSync(path.join('/etc/skel', f), path.join(home, f));
    const bin = path.join(home, '.local', 'bin');
    fs.mkdirSync(bin, { recursive: true });
    fs.symlinkSync(claudeBinary, path.join(bin, 'claude'));
    fs.symlinkSync(codexEntry, path.join(bin, 'codex'));
    const opencode = path.join(home, '.config', 'opencode', 'opencode.json');
    fs.mkdirSync(path.dirname(opencode), { recursive: true });
    fs.writeFileSync(opencode, '{\n  "$schema": "https://opencode.ai/config.json",\n  "model": "anthropic/claude-sonnet-4"\n}\n');
    const codexConfig = path.join(home, '.codex', 'config.toml');
    const codexAuth = path.join(home, '.codex', 'auth.json');
    fs.mkdirSync(path.dirname(codexConfig), { recursive: true });
    fs.writeFileSync(codexConfig, '# my Codex settings\nmodel = "o3"  # the one I like\n\n[tui]\nnotifications = true\n');
    const watched = [path.join(home, '.profile'), path.join(home, '.bashrc'), codexConfig, codexAuth];
    const before = new Map(watched.map((p) => [p, readOrNull(p)]));
    const opencodeBefore = readOrNull(opencode);

    const scenario = path.join(tmp, 'scenario.json');
    const log = path.join(tmp, 'upstream.jsonl');
    fs.writeFileSync(
      scenario,
      JSON.stringify({ responses: [{ repeat: true, sse: chatStream({ model: 'up-model', pieces: [FAKE_TEXT], usage: { input: 12, output: 6 } }) }] }),
    );
    fs.writeFileSync(log, '');
    upstream = await startUpstream(path.join(args.buildDir, 'fake-upstream'), scenario, log, tmp);
    const port = await freePort();
    fs.writeFileSync(path.join(configDir, 'config.toml'), configText(port, upstream.origin), { mode: 0o600 });

    const env = {};
    for (const [k, v] of Object.entries(process.env)) {
      if (/^(ANTHROPIC_|OPENAI_|CODEX_|CLAUDE_)/.test(k) || /_proxy$/i.test(k)) continue;
      env[k] = v;
    }
    Object.assign(env, {
      HOME: home,
      VORN_CONFIG_DIR: configDir,
      VORN_FREE_ROUTE_ORIGINS: 'http://127.0.0.1:9',
      HTTP_PROXY: 'http://127.0.0.1:9',
      HTTPS_PROXY: 'http://127.0.0.1:9',
      ALL_PROXY: 'http://127.0.0.1:9',
      http_proxy: 'http://127.0.0.1:9',
      https_proxy: 'http://127.0.0.1:9',
      NO_PROXY: '127.0.0.1,localhost',
      no_proxy: '127.0.0.1,localhost',
      DISABLE_AUTOUPDATER: '1',
      DISABLE_TELEMETRY: '1',
      DISABLE_ERROR_REPORTING: '1',
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      NO_COLOR: '1',
    });
    const opencodeSame = (when) => check(sameBytes(readOrNull(opencode), opencodeBefore), `opencode.json unchanged ${when}`);

    const install = run(vornCli, ['env', 'install', '--start-gateway'], env);
    check(install.status === 0, 'vorn-cli env install --start-gateway', install.err + install.out);
    const pidText = readOrNull(path.join(configDir, 'gateway.pid'))?.toString('utf8').trim();
    check(Boolean(pidText), 'a background gateway was started (gateway.pid)');
    opencodeSame('after env install');

    const claude = run('bash', ['-lc', 'claude -p hi'], env, { cwd: home });
    const claudeRequests = upstreamRequests(log).length;
    check(claude.status === 0 && claude.out.includes(FAKE_TEXT), 'claude -p hi prints the upstream text',
      `status ${claude.status} ${claude.signal ?? ''}\nstdout: ${claude.out}\nstderr: ${claude.err.slice(-2000)}`);
    check(claudeRequests > 0, 'Claude Code reached the upstream through the gateway', `requests: ${claudeRequests}`);
    opencodeSame('after claude');

    const apply = run(vornCli, ['env', 'apply', 'codex'], env);
    check(apply.status === 0 && apply.out === 'applied profile=Codex ChatGPT configured=true\n', 'vorn-cli env apply codex',
      apply.err + apply.out);
    const codex = run('bash', ['-lc', 'codex exec --skip-git-repo-check hi'], env, { cwd: home });
    const codexRequests = upstreamRequests(log).length - claudeRequests;
    check(codex.status === 0 && codex.out.includes(FAKE_TEXT), 'codex exec prints the upstream text',
      `status ${codex.status} ${codex.signal ?? ''}\nstdout: ${codex.out}\nstderr: ${codex.err.slice(-2000)}`);
    check(codexRequests > 0, 'Codex reached the upstream through the gateway', `requests: ${codexRequests}`);
    const gatewayLog = fs.readdirSync(configDir).filter((f) => f.startsWith('vorn.log'))
      .map((f) => readOrNull(path.join(configDir, f))?.toString('utf8') ?? '').join('\n');
    check(/"client":"codex_exec[^"]*","path":"v1\/responses"/.test(gatewayLog), 'Codex came in through /v1/responses');
    opencodeSame('after codex');

    const uninstall = run(vornCli, ['env', 'uninstall'], env);
    check(uninstall.status === 0, 'vorn-cli env uninstall', uninstall.err + uninstall.out);
    for (const p of watched) check(sameBytes(readOrNull(p), before.get(p)), `${path.relative(home, p)} as before`);
    opencodeSame('after env uninstall');

    if (pidText) await stopPid(Number(pidText));
    check(primaryRequestCount(configDir) >= 1, "the primary client key counted Claude Code's request",
      `count: ${primaryRequestCount(configDir)}`);
    // Codex sends the key of its auth.json: its requests are counted on the key too.
    check(primaryClientLabels(configDir).some((l) => l.startsWith('codex_exec')),
      "the primary client key counted Codex's request", `clients: ${JSON.stringify(primaryClientLabels(configDir))}`);
  } finally {
    if (upstream) upstream.child.kill('SIGKILL');
    const pid = readOrNull(path.join(configDir, 'gateway.pid'))?.toString('utf8').trim();
    if (pid) await stopPid(Number(pid));
    if (!args.keep && failures.length === 0) fs.rmSync(tmp, { recursive: true, force: true });
    else console.log(`temp folder kept: ${tmp}`);
  }
  console.log(failures.length === 0 ? 'clients: all checks passed' : `clients: ${failures.length} check(s) failed`);
  process.exit(failures.length === 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(`clients: ${e.stack ?? e}`);
  process.exit(1);
});
