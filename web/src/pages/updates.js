// 更新: the release check with the version and notes found, the install with its progress
// ("vorn://update-progress") until its result, and the release page.
import { useState } from 'preact/hooks';
import { html, ActionButton, useDesktopEvent } from '../ui.js';
import { invoke } from '../api.js';

const PHASES = { download: '下载', verify: '校验', install: '安装' };

// Why a newer release cannot be installed from here: no package for this platform, or a
// package the listing gives no digest for (the install checks every file against it).
function missingPackage(info) {
  if (!info?.update_available) return '';
  if (!info.asset_url) return `当前平台（${info.platform || '未知'}）暂无自动安装包，请打开发布页手动下载`;
  if (!info.asset_sha256) return `安装包 ${info.asset_name || ''} 没有 SHA256 校验值，无法自动安装，请打开发布页手动下载`;
  return '';
}

function percent(p) {
  if (!p || !p.total) return null;
  return Math.min(100, Math.floor((p.downloaded / p.total) * 100));
}

export function UpdatesPage() {
  const [info, setInfo] = useState(null);
  const [progress, setProgress] = useState(null);
  const [installing, setInstalling] = useState(false);
  const [result, setResult] = useState(null);
  const [failure, setFailure] = useState('');
  useDesktopEvent('vorn://update-progress', (p) => {
    if (p && typeof p === 'object') setProgress(p);
  });

  const check = async () => {
    setResult(null);
    setFailure('');
    setInfo(await invoke('check_app_update', {}));
  };
  const install = async () => {
    if (installing) return;
    setInstalling(true);
    setProgress(null);
    setResult(null);
    setFailure('');
    try {
      setResult(await invoke('apply_app_update', { info }));
    } catch (err) {
      setFailure(err.message);
    } finally {
      setInstalling(false);
    }
  };
  const pct = percent(progress);
  const missing = missingPackage(info);
  return html`<div class="page updates">
    <section class="card">
      <h2>程序更新</h2>
      <div class="row">
        <${ActionButton} action=${check}>检查更新<//>
        <${ActionButton} action=${() => invoke('open_app_release_page', { url: info?.release_url || null })}>打开发布页<//>
      </div>
      ${info && html`<dl class="facts" data-testid="update-info">
        <dt>当前版本</dt><dd>${info.current_version}</dd>
        <dt>最新版本</dt><dd>${info.latest_version}</dd>
        <dt>状态</dt><dd class=${info.update_available ? 'ok-text' : 'muted'}>${info.update_available ? '有新版本可用' : '已是最新版本'}</dd>
        ${info.asset_name && html`<dt>安装包</dt><dd>${info.asset_name}</dd>`}
      </dl>`}
      ${info?.release_notes && html`<h3>更新说明</h3><pre class="me-output" data-testid="release-notes">${info.release_notes}</pre>`}
      ${missing && html`<p class="error-line" data-testid="update-missing">${missing}</p>`}
      ${info?.update_available && !missing && html`<div class="row">
        <button class="btn primary" disabled=${installing} onClick=${install}>${installing ? '安装中…' : `安装 ${info.latest_version}`}</button>
      </div>`}
    </section>
    ${(installing || progress || result || failure) && html`<section class="card" data-testid="update-progress">
      <h2>安装进度</h2>
      ${progress && html`<div class="row"><span>${PHASES[progress.phase] ?? progress.phase}</span><span class="muted">${progress.message}</span></div>`}
      ${pct !== null && html`<div class="row"><progress max="100" value=${pct}></progress><span class="small muted">${pct}%</span></div>`}
      ${result && html`<p class="ok-text" data-testid="update-result">${result.message}</p>`}
      ${failure && html`<p class="error-line" role="alert">${failure}</p>`}
    </section>`}
  </div>`;
}
