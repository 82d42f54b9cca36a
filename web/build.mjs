// Builds the front end: every entry page's script and stylesheet bundled by esbuild into
// content-hashed files under assets/, and the page itself written around them.
//
//   node web/build.mjs --out <folder> [page ...]
//
// The folder is emptied first, so it holds exactly what the programs embed. Without page
// names every page of `pages` is built.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'package.json'));

// The entry pages: the HTML file written and the module it starts. The mascot's two pages are
// written from their own files beside this one (no inline style or script: the bundle's names
// take the places of {{script}} and {{stylesheet}}).
const pages = {
  'index.html': 'src/main.js',
  'overlay.html': 'src/overlay.js',
  'menu.html': 'src/overlay_menu.js',
};
const ownPageFiles = new Set(['overlay.html', 'menu.html']);

// The inline style of every page: the background shown before the script has run.
const inlineStyle = 'html,body,#root{margin:0;min-height:100%;background:#070b14;color:#edf7ff}';

function pageText(script, stylesheet) {
  return `<!doctype html>
<html lang="zh-CN">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no" />
    <title>VORN WebUI - vo gateway</title>
    <link rel="icon" href="data:," />
    <style>${inlineStyle}</style>
    <script type="module" crossorigin src="/${script}"></script>
    <link rel="stylesheet" crossorigin href="/${stylesheet}" />
  </head>
  <body>
    <div id="root"></div>
  </body>
</html>
`;
}

function parseArgs(argv) {
  let out = null;
  const names = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--out') out = argv[++i];
    else names.push(argv[i]);
  }
  if (!out) throw new Error('usage: node web/build.mjs --out <folder> [page ...]');
  for (const n of names) if (!(n in pages)) throw new Error(`unknown page ${n} (known: ${Object.keys(pages).join(', ')})`);
  return { out: path.resolve(out), names: names.length ? names : Object.keys(pages) };
}

async function main() {
  const { out, names } = parseArgs(process.argv.slice(2));
  let esbuild;
  try {
    esbuild = require('esbuild');
  } catch {
    throw new Error('esbuild is not installed: run scripts/install-deps');
  }
  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(path.join(out, 'assets'), { recursive: true });
  for (const name of names) {
    const stem = path.basename(name, '.html');
    const result = await esbuild.build({
      absWorkingDir: here,
      entryPoints: { [stem]: pages[name] },
      bundle: true,
      format: 'esm',
      target: 'es2020',
      minify: true,
      legalComments: 'none',
      charset: 'utf8',
      outdir: path.join(out, 'assets'),
      entryNames: '[name]-[hash]',
      assetNames: '[name]-[hash]',
      loader: { '.png': 'file', '.svg': 'file' },
      metafile: true,
      logLevel: 'warning',
    });
    let script = null;
    let stylesheet = null;
    for (const [file, meta] of Object.entries(result.metafile.outputs)) {
      const rel = path.relative(out, path.resolve(here, file)).split(path.sep).join('/');
      if (meta.entryPoint && file.endsWith('.js')) script = rel;
      else if (file.endsWith('.css')) stylesheet = rel;
    }
    if (!script || !stylesheet) throw new Error(`${name}: the bundle has no script or no stylesheet`);
    const text = ownPageFiles.has(name)
      ? fs.readFileSync(path.join(here, name), 'utf8').replace('{{script}}', `/${script}`).replace('{{stylesheet}}', `/${stylesheet}`)
      : pageText(script, stylesheet);
    fs.writeFileSync(path.join(out, name), text);
  }
}

main().catch((err) => {
  console.error(`web/build.mjs: ${err.message}`);
  process.exit(1);
});
