// The processes and files of the compatibility suite: a temp home and configuration folder,
// the standalone fake upstream with one scenario for every case, `vorn-cli serve` on a free
// loopback port, and the fake upstream's request log.
//
// Every case gets a provider of its own whose base URL carries a path prefix of its own
// ("/<case id>"), so one fake upstream serves all cases and its log tells them apart, and a
// strategy box whose public model ID is the model the case asks for (a case may instead use
// the active provider by asking for a model no box names).

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const LISTENING = /VORN gateway listening on (http:\/\/127\.0\.0\.1:(\d+))/;
const WEBUI_LISTENING = /VORN WebUI listening on (http:\/\/127\.0\.0\.1:(\d+))/;

// Starts `program args` and resolves with the first line of its standard output that `match`
// accepts (with the child), or rejects when it exits or `timeoutMs` passes first.
function startProcess(name, program, args, env, match, timeoutMs, logFile) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = fs.createWriteStream(logFile);
    let buffered = '';
    let settled = false;
    const finish = (fn, value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      fn(value);
    };
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      finish(reject, new Error(`${name} printed no start-up line within ${timeoutMs} ms (output in ${logFile})`));
    }, timeoutMs);
    child.stdout.on('data', (chunk) => {
      out.write(chunk);
      if (settled) return;
      buffered += chunk.toString('utf8');
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, nl).trim();
        buffered = buffered.slice(nl + 1);
        const m = match(line);
        if (m) return finish(resolve, { child, match: m });
      }
    });
    child.stderr.on('data', (chunk) => out.write(chunk));
    child.on('error', (err) => finish(reject, new Error(`${name} could not start: ${err.message}`)));
    child.on('exit', (code, signal) => {
      let tail = '';
      try {
        tail = fs.readFileSync(logFile, 'utf8').split('\n').slice(-6).join('\n').trim();
      } catch {}
      finish(reject, new Error(`${name} exited (${signal ?? code}) before it was ready${tail ? ':\n' + tail : ''}`));
    });
  });
}

// Stops a child with SIGTERM (SIGKILL after `graceMs`) and resolves with its exit code.
function stopProcess(child, graceMs = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve(child?.exitCode ?? null);
  }
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve(code ?? signal);
    });
    child.kill('SIGTERM');
  });
}

function tomlString(s) {
  return JSON.stringify(String(s));
}

// The text of config.toml for the given providers.
function configText({ port, gatewayKey, activeProviderId, providers, retryBudgetMs, failover = false }) {
  const lines = [
    `host = "127.0.0.1"`,
    `port = ${port}`,
    `failover_enabled = ${failover}`,
    `active_provider_id = ${tomlString(activeProviderId)}`,
    `autostart = false`,
    `port_fallback_enabled = false`,
    `gateway_watchdog_enabled = false`,
    `allow_lan_access = false`,
    `gateway_client_api_key = ${tomlString(gatewayKey)}`,
    `anthropic_access_mode = "auto"`,
    `upstream_retry_budget_ms = ${retryBudgetMs}`,
    `free_models_fetch_and_test = false`,
    '',
    // The upstream should see what the client sent: no workspace rules or document habits
    // injected into the conversation.
    '[workspace_rules]',
    'enabled = false',
    'docs_enabled = false',
    '',
  ];
  for (const p of providers) {
    lines.push(
      '[[providers]]',
      `id = ${tomlString(p.id)}`,
      `name = ${tomlString(p.name)}`,
      `provider = "custom"`,
      `base_url = ${tomlString(p.base_url)}`,
      `api_key = ${tomlString(p.api_key)}`,
      `model_name = ${tomlString(p.model_name)}`,
      `protocol = ${tomlString(p.protocol)}`,
      `enabled = true`,
      `status = "Unknown"`,
      `auto_adapt_base_url = false`,
      `tool_text_retry_enabled = false`,
      '',
    );
  }
  return lines.join('\n');
}

export class Harness {
  constructor({ buildDir, keepTemp = false, verbose = false }) {
    this.buildDir = buildDir;
    this.keepTemp = keepTemp;
    this.verbose = verbose;
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-compat-'));
    this.home = path.join(this.tmp, 'home');
    this.configDir = path.join(this.tmp, 'config');
    this.logFile = path.join(this.tmp, 'upstream-requests.jsonl');
    fs.mkdirSync(this.home, { recursive: true });
    fs.mkdirSync(this.configDir, { recursive: true, mode: 0o700 });
    this.gatewayKey = 'vorn-compat-' + randomBytes(12).toString('hex');
    this.upstream = null;
    this.gateway = null;
    this.gatewayUrl = null;
    this.webuiUrl = null;
    this.upstreamOrigin = null;
    // Whatever ends the driver, the programs it started end with it.
    process.on('exit', () => {
      for (const child of [this.gateway, this.upstream]) {
        if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      }
    });
  }

  program(name) {
    return path.join(this.buildDir, name);
  }

  // Starts the fake upstream with the scripted answers of every case.
  async startUpstream(responses) {
    const scenario = path.join(this.tmp, 'scenario.json');
    fs.writeFileSync(scenario, JSON.stringify({ responses }, null, 1));
    fs.writeFileSync(this.logFile, '');
    const { child, match } = await startProcess(
      'fake-upstream',
      this.program('fake-upstream'),
      ['--scenario', scenario, '--log', this.logFile, '--host', '127.0.0.1', '--port', '0'],
      { PATH: process.env.PATH ?? '/usr/bin:/bin', ...sanitizerEnv() },
      (line) => (/^\d+$/.test(line) ? line : null),
      15000,
      path.join(this.tmp, 'fake-upstream.out'),
    );
    this.upstream = child;
    this.upstreamOrigin = `http://127.0.0.1:${match}`;
    return this.upstreamOrigin;
  }

  // Writes config.toml and strategy-boxes.json, then starts `vorn-cli serve --port 0`.
  // With `webui` it also starts the web interface on a free loopback port (`serve --webui
  // --webui-port`), trying again on other ports when the one picked was taken meanwhile; a
  // fixed `port` is then the gateway's in the file and on the command line.
  // `freeRouteOrigins` points the free routes somewhere else than a closed loopback port; `env`
  // adds variables to the gateway's environment.
  async startGateway({ providers, boxes, activeProviderId, retryBudgetMs = 0, webui = false, port = 0, freeRouteOrigins, env: extraEnv = {} }) {
    fs.writeFileSync(
      path.join(this.configDir, 'config.toml'),
      configText({ port, gatewayKey: this.gatewayKey, activeProviderId, providers, retryBudgetMs }),
      { mode: 0o600 },
    );
    fs.writeFileSync(
      path.join(this.configDir, 'strategy-boxes.json'),
      JSON.stringify({ version: 1, boxes }, null, 2),
      { mode: 0o600 },
    );
    const env = {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      HOME: this.home,
      VORN_CONFIG_DIR: this.configDir,
      // The free routes point at a closed loopback port: nothing leaves the machine.
      VORN_FREE_ROUTE_ORIGINS: freeRouteOrigins ?? 'http://127.0.0.1:9',
      ...sanitizerEnv(),
      ...extraEnv,
    };
    const args = ['serve', '--port', String(port)];
    for (let attempt = 1; ; attempt++) {
      const webuiPort = webui ? await freePort() : null;
      const tries = webui ? [...args, '--webui', '--webui-port', String(webuiPort)] : args;
      try {
        const { child, match } = await startProcess(
          'vorn-cli serve',
          this.program('vorn-cli'),
          tries,
          env,
          // The gateway's line comes first; with the web interface, its line is awaited too.
          (line) => {
            const gateway = LISTENING.exec(line);
            if (gateway) this.gatewayUrl = gateway[1];
            if (!webui) return gateway;
            const web = WEBUI_LISTENING.exec(line);
            return web && this.gatewayUrl ? web : null;
          },
          20000,
          path.join(this.tmp, 'vorn-cli.out'),
        );
        this.gateway = child;
        if (webui) this.webuiUrl = match[1];
        return this.gatewayUrl;
      } catch (err) {
        this.gatewayUrl = null;
        if (!webui || attempt >= 3 || !/端口|port|bind|in use/i.test(err.message)) throw err;
      }
    }
  }

  // The fake upstream's log: requests ({method, target, path, headers, body}) and
  // abandonment notes ({abandoned: N}), in the order they happened.
  logEntries() {
    let text = '';
    try {
      text = fs.readFileSync(this.logFile, 'utf8');
    } catch {
      return [];
    }
    return text
      .split('\n')
      .filter((l) => l.trim() !== '')
      .map((l) => JSON.parse(l));
  }

  // Requests the fake upstream received under the path prefix of a case.
  requestsFor(prefix) {
    return this.logEntries()
      .filter((e) => typeof e.path === 'string' && e.path.startsWith(prefix + '/'))
      .map((e) => ({
        ...e,
        header(name) {
          const found = e.headers.find(([n]) => n.toLowerCase() === name.toLowerCase());
          return found ? found[1] : undefined;
        },
        json() {
          return JSON.parse(e.body);
        },
      }));
  }

  // The number of requests the fake upstream saw abandoned by their client so far.
  abandonedCount() {
    let n = 0;
    for (const e of this.logEntries()) if (typeof e.abandoned === 'number') n = Math.max(n, e.abandoned);
    return n;
  }

  async stop() {
    const gatewayExit = await stopProcess(this.gateway);
    await stopProcess(this.upstream);
    this.gateway = null;
    this.upstream = null;
    return gatewayExit;
  }

  // The first lines of what the gateway printed that report an error (a sanitizer report).
  gatewayErrors() {
    try {
      const lines = fs.readFileSync(path.join(this.tmp, 'vorn-cli.out'), 'utf8').split('\n');
      return lines.filter((l) => /ERROR|runtime error|SUMMARY/.test(l)).slice(0, 3);
    } catch {
      return [];
    }
  }

  removeTemp() {
    if (!this.keepTemp) fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}

// A loopback port nothing is bound to right now, for a program that is told its port before it
// binds it. The ports are taken below the kernel's ephemeral range: a port the kernel hands out
// for listen(0) or for an outgoing connection is never one of them, so the port is not taken in
// between by the connections and listeners of the tests running beside this one. Within one
// process no port is given twice.
const LOWEST_PORT = 20000;
let portTurn = null;

function ephemeralStart() {
  try {
    const low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
    return Number.isInteger(low) && low > 0 ? low : 32768;
  } catch {
    return 32768;
  }
}

// The port a listener got on `host` (0: any), or null when `port` is taken.
function listenOnce(port, host) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(null));
    server.listen({ port, host, exclusive: true }, () => {
      const bound = server.address().port;
      server.close(() => resolve(bound));
    });
  });
}

export async function freePort() {
  const end = ephemeralStart();
  if (end >= LOWEST_PORT + 1000) {
    const span = end - LOWEST_PORT;
    // Each process walks the range from its own random place.
    if (portTurn === null) portTurn = randomBytes(4).readUInt32BE(0) % span;
    for (let tries = 0; tries < span; tries++) {
      const port = LOWEST_PORT + (portTurn++ % span);
      if ((await listenOnce(port, '0.0.0.0')) !== null) return port;
    }
  }
  const port = await listenOnce(0, '127.0.0.1');
  if (port === null) throw new Error('no free loopback port');
  return port;
}

// The sanitizer build's programs report leaks and errors on standard error; keep their
// defaults but make sure a report cannot hang the run.
function sanitizerEnv() {
  const env = {};
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) if (process.env[k]) env[k] = process.env[k];
  return env;
}
