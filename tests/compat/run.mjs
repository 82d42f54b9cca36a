#!/usr/bin/env node
// The compatibility suite: the official client libraries (openai, @anthropic-ai/sdk) against
// `vorn-cli serve`, with the standalone fake upstream as every provider.
//
//   node tests/compat/run.mjs --build-dir BUILD [--only TEXT] [--strict] [--keep] [--verbose]
//
// BUILD holds `vorn-cli` and `fake-upstream`. --only runs the cases whose id contains TEXT;
// --strict counts a pending case that fails as a failure; --keep leaves the temp folder.
// Exit status: 0 when no case failed, 1 when one did, 77 (skipped) when the client libraries
// are not installed (scripts/install-deps installs them).

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const PATHS = {
  // `pending` names what has not landed yet: a case that needs it and fails is reported as
  // pending with that reason instead of failing the run. Set it to null when the path lands.
  serve: { pending: null },
  messages: { pending: null },
  openai: { pending: null },
  concurrency: { pending: null },
};

const CASE_TIMEOUT_MS = 20000;
const SKIP = 77;

function parseArgs(argv) {
  const args = { buildDir: null, only: null, strict: false, keep: false, verbose: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--build-dir') args.buildDir = argv[++i];
    else if (a === '--only') args.only = argv[++i];
    else if (a === '--strict') args.strict = true;
    else if (a === '--keep') args.keep = true;
    else if (a === '--verbose') args.verbose = true;
    else {
      console.error(`compat: unknown argument ${a}`);
      process.exit(2);
    }
  }
  if (!args.buildDir) {
    console.error('usage: node tests/compat/run.mjs --build-dir BUILD [--only TEXT] [--strict] [--keep] [--verbose]');
    process.exit(2);
  }
  args.buildDir = path.resolve(args.buildDir);
  return args;
}

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');

async function loadLibraries() {
  try {
    const [{ default: Anthropic }, { default: OpenAI }] = await Promise.all([
      import('@anthropic-ai/sdk'),
      import('openai'),
    ]);
    return { Anthropic, OpenAI };
  } catch (e) {
    console.log(`compat: SKIPPED: the client libraries are not installed in ${path.join(root, 'node_modules')}`);
    console.log('compat: run scripts/install-deps (npm ci of package-lock.json) to install them');
    console.log(`compat: (${e.message.split('\n')[0]})`);
    process.exit(SKIP);
  }
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what} did not finish within ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

function pendingReason(c) {
  const missing = c.needs.filter((n) => PATHS[n].pending).map((n) => PATHS[n].pending);
  return missing.length ? missing.join('; ') : null;
}

function firstLine(err) {
  return String(err?.message ?? err).split('\n').slice(0, 8).join('\n      ');
}

// A rejection no one awaited (a client library's stream that failed or was aborted without a
// listener) fails the case that was running instead of ending the process.
let unhandled = null;
process.on('unhandledRejection', (e) => {
  unhandled = e ?? new Error('unhandled rejection');
});

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const { Anthropic, OpenAI } = await loadLibraries();
  const { Harness } = await import('./harness.mjs');
  const { cases: allCases } = await import('./cases.mjs');

  const cases = allCases.filter((c) => !args.only || c.id.includes(args.only));
  const ids = new Set();
  for (const c of cases) {
    if (ids.has(c.id)) throw new Error(`two cases named ${c.id}`);
    ids.add(c.id);
  }
  for (const program of ['vorn-cli', 'fake-upstream']) {
    if (!fs.existsSync(path.join(args.buildDir, program))) {
      console.error(`compat: ${program} is not built in ${args.buildDir}`);
      process.exit(1);
    }
  }

  const started = Date.now();
  const harness = new Harness({ buildDir: args.buildDir, keepTemp: args.keep, verbose: args.verbose });
  const results = [];
  const record = (c, outcome, detail = '') => {
    results.push({ id: c.id, outcome, detail, marked: pendingReason(c) !== null });
    const tag = { pass: 'PASS', fail: 'FAIL', pending: 'PENDING' }[outcome];
    console.log(`compat: ${tag.padEnd(7)} ${c.id} — ${c.covers}${detail ? `\n      ${detail}` : ''}`);
  };

  try {
    // One provider and one strategy box per case; the box's public model ID is the model the
    // case asks for. A case with route "active" is the active provider and asks for a model
    // that no box names.
    const origin = await harness.startUpstream(
      cases.flatMap((c) => c.upstream.map((u) => ({ ...u, path: `/${c.id}/v1/${u.path}` }))),
    );
    const plan = cases.map((c) => ({
      c,
      model: c.route === 'active' ? `${c.id}-model` : `compat-${c.id}`,
      provider: {
        id: `p-${c.id}`,
        name: c.id,
        base_url: c.protocol === 'anthropic' ? `${origin}/${c.id}` : `${origin}/${c.id}/v1`,
        api_key: `up-key-${c.id}`,
        model_name: c.upModel ?? `up-${c.id}`,
        protocol: c.protocol,
      },
    }));
    const active = plan.find((p) => p.c.route === 'active') ?? plan[0];
    const boxes = plan
      .filter((p) => p.c.route !== 'active')
      .map((p) => ({
        id: `box-${p.c.id}`,
        name: p.c.id,
        publicModelId: p.model,
        members: [{ providerId: p.provider.id, modelName: p.provider.model_name }],
        mode: 'priority',
        enabled: true,
      }));

    let gatewayUrl = null;
    try {
      gatewayUrl = await harness.startGateway({
        providers: plan.map((p) => p.provider),
        boxes,
        activeProviderId: active?.provider.id,
        // Cases that fail on purpose give up at once instead of waiting between passes.
        retryBudgetMs: 0,
      });
      console.log(`compat: gateway ${gatewayUrl}, fake upstream ${origin}, ${cases.length} cases`);
    } catch (e) {
      if (!PATHS.serve.pending || args.strict) throw e;
      for (const { c } of plan) record(c, 'pending', `${PATHS.serve.pending} (${firstLine(e)})`);
    }

    if (gatewayUrl) {
      for (const { c, model, provider } of plan) {
        const limit = c.timeoutMs ?? CASE_TIMEOUT_MS;
        const t = {
          harness,
          model,
          prefix: `/${c.id}`,
          upModel: provider.model_name,
          upKey: provider.api_key,
          gatewayKey: harness.gatewayKey,
          gatewayUrl,
          boxModels: boxes.map((b) => b.publicModelId),
          requests: () => harness.requestsFor(`/${c.id}`),
          anthropic: (o = {}) =>
            new Anthropic({ baseURL: gatewayUrl, apiKey: harness.gatewayKey, maxRetries: 0, timeout: limit - 2000, ...o }),
          openai: (o = {}) =>
            new OpenAI({ baseURL: `${gatewayUrl}/v1`, apiKey: harness.gatewayKey, maxRetries: 0, timeout: limit - 2000, ...o }),
        };
        const pending = pendingReason(c);
        try {
          unhandled = null;
          await withTimeout(c.run(t), limit, c.id);
          // Let a late rejection of the client library surface before the verdict.
          await new Promise((r) => setTimeout(r, 10));
          if (unhandled) throw new Error(`unhandled rejection in the client library: ${unhandled?.stack ?? unhandled}`);
          record(c, 'pass', pending ? `passes although marked pending (${pending}): clear the mark in run.mjs once it passes every time` : '');
        } catch (e) {
          if (pending && !args.strict) record(c, 'pending', `${pending} (now: ${firstLine(e).split('\n')[0]})`);
          else record(c, 'fail', firstLine(e));
        }
      }
    }
  } finally {
    const exit = await harness.stop();
    if (harness.keepTemp) console.log(`compat: temp folder kept: ${harness.tmp}`);
    if (exit !== null && exit !== 0 && !PATHS.serve.pending) {
      // A gateway that died after a case marked pending (a crash that case waits to see fixed)
      // does not fail the run either.
      const pendingCase = results.find((r) => r.marked);
      const outcome = pendingCase && !args.strict ? 'pending' : 'fail';
      results.push({ id: 'gateway-exit', outcome });
      console.log(
        `compat: ${outcome === 'fail' ? 'FAIL   ' : 'PENDING'} vorn-cli serve did not stop cleanly on SIGTERM (exit ${exit})` +
          (outcome === 'pending' ? `, after the pending case ${pendingCase.id}` : ''),
      );
      for (const line of harness.gatewayErrors()) console.log(`      ${line}`);
    }
    harness.removeTemp();
  }

  const count = (o) => results.filter((r) => r.outcome === o).length;
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  console.log(`compat: ${count('pass')} passed, ${count('fail')} failed, ${count('pending')} skipped (${seconds} s)`);
  process.exit(count('fail') ? 1 : 0);
}

main().catch((e) => {
  console.error(`compat: ${e.stack ?? e}`);
  console.log('compat: 0 passed, 1 failed');
  process.exit(1);
});
