// 免费路线: the free candidates with their hosts and cached verdicts; probe one or all, and
// restore the free channel.
import { html, ActionButton, ErrorLine, useLoad, notify } from '../ui.js';
import { invoke } from '../api.js';

const CATEGORY_TEXT = { ok: '可用', transient: '暂时不可用', permanent: '不可用', rate_limited: '限流' };

function verdictText(v) {
  if (!v) return '未探测';
  const state = v.available ? '可用' : CATEGORY_TEXT[v.category] ?? v.category ?? '不可用';
  const latency = v.latencyMs != null ? ` · ${v.latencyMs} ms` : '';
  const tps = v.tokensPerSec != null ? ` · ${Number(v.tokensPerSec).toFixed(1)} tok/s` : '';
  return `${state}${latency}${tps}`;
}

export function FreeRoutesPage() {
  const [state, reload] = useLoad(async () => {
    const [candidates, cache] = await Promise.all([
      invoke('list_experimental_free_candidates', {}),
      invoke('list_experimental_free_probe_cache', {}),
    ]);
    return { candidates, cache };
  });
  const verdictOf = (model) => (state.data?.cache ?? []).find((v) => v.name === model);
  const probeAll = async () => {
    await invoke('probe_experimental_free_models', {});
    notify('探测完成');
    await reload();
  };
  const probeOne = async (model) => {
    await invoke('probe_experimental_free_model', { model });
    await reload();
  };
  const restore = async () => {
    await invoke('restore_experimental_free', {});
    notify('已恢复免费通道');
    await reload();
  };
  const rows = state.data?.candidates ?? [];
  return html`<div class="page free-routes">
    <${ErrorLine} text=${state.error} />
    <div class="row">
      <${ActionButton} kind="primary" action=${probeAll} testid="probe-all-free">全部探测<//>
      <${ActionButton} action=${restore} testid="restore-free">恢复免费通道<//>
    </div>
    <section class="card">
      ${rows.length === 0 ? html`<p class="muted">${state.loading ? '加载中…' : '没有候选'}</p>` : html`
      <div class="table-wrap"><table data-testid="free-candidates">
        <thead><tr><th>模型</th><th>主机</th><th>结果</th><th>来源</th><th>操作</th></tr></thead>
        <tbody>${rows.map((c) => {
          const v = verdictOf(c.model);
          return html`<tr data-testid="free-row">
            <td><code>${c.model}</code></td>
            <td>${c.host}</td>
            <td data-testid="free-verdict" class=${v ? (v.available ? 'ok-text' : 'bad-text') : 'muted'}>${verdictText(v)}</td>
            <td class="muted">${v ? (v.source === 'cache' ? '缓存' : '实时') : ''}</td>
            <td><${ActionButton} kind="small" action=${() => probeOne(c.model)}>探测<//></td>
          </tr>`;
        })}</tbody>
      </table></div>`}
    </section>
  </div>`;
}
