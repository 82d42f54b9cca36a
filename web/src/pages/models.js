// 模型: a provider's model registry, probing its models, enabling them, and the models the
// gateway itself offers.
import { useState } from 'preact/hooks';
import { html, ActionButton, ErrorLine, Field, useLoad, notify, formatTime } from '../ui.js';
import { invoke } from '../api.js';

function probeText(p) {
  if (!p) return '未探测';
  if (!p.ok) return `失败 · ${p.error ?? ''}`;
  const tps = p.tokensPerSec != null ? ` · ${Number(p.tokensPerSec).toFixed(1)} tok/s` : '';
  return `可用 · ${p.latencyMs} ms${tps}`;
}

function Registry({ providerId }) {
  const [state, reload] = useLoad(() => invoke('list_model_registry', { input: { provider_id: providerId } }), [providerId]);
  const rows = state.data ?? [];
  const probeAll = async () => {
    const probe = (names) => invoke('probe_models', { input: { provider_id: providerId, model_names: names } });
    // An empty registry is filled from the provider's list first, then its models are probed.
    await probe(rows.map((r) => r.modelName));
    if (rows.length === 0) {
      const listed = await invoke('list_model_registry', { input: { provider_id: providerId } });
      if (listed.length > 0) await probe(listed.map((r) => r.modelName));
    }
    notify('探测完成');
    await reload();
  };
  const probeOne = async (name) => {
    await invoke('probe_models', { input: { provider_id: providerId, model_names: [name] } });
    await reload();
  };
  return html`<section class="card">
    <${ErrorLine} text=${state.error} />
    <div class="row"><${ActionButton} kind="primary" action=${probeAll} testid="probe-models">探测全部模型<//></div>
    ${rows.length === 0 ? html`<p class="muted">${state.loading ? '加载中…' : '没有模型（探测后列出服务商的模型）'}</p>` : html`
    <div class="table-wrap"><table data-testid="model-registry">
      <thead><tr><th>模型</th><th>启用</th><th>最近探测</th><th>时间</th><th>操作</th></tr></thead>
      <tbody>${rows.map((r) => html`<tr data-testid="model-row">
        <td><code>${r.modelName}</code></td>
        <td><input type="checkbox" checked=${r.enabled} aria-label="启用"
          onChange=${async (e) => {
            const enabled = e.currentTarget.checked;
            try {
              await invoke('set_model_enabled', { input: { provider_id: providerId, model_name: r.modelName, enabled } });
            } finally {
              await reload();
            }
          }} /></td>
        <td>${probeText(r.lastProbe)}</td>
        <td>${formatTime(r.lastProbe?.probedAt)}</td>
        <td><${ActionButton} kind="small" action=${() => probeOne(r.modelName)}>探测<//></td>
      </tr>`)}</tbody>
    </table></div>`}
  </section>`;
}

function LocalModels() {
  const [result, setResult] = useState(null);
  const fetchLocal = async () => setResult(await invoke('fetch_local_models', {}));
  return html`<section class="card">
    <h2>网关对外模型</h2>
    <div class="row"><${ActionButton} action=${fetchLocal} testid="fetch-local-models">获取网关模型列表<//></div>
    ${result && (result.ok
      ? html`<p data-testid="local-models">${result.modelIds.join('、') || '没有模型'} <span class="muted">(${result.elapsedMs} ms)</span></p>`
      : html`<p class="error-line">${result.error ?? `HTTP ${result.status}`}</p>`)}
  </section>`;
}

export function ModelsPage() {
  const [providers] = useLoad(() => invoke('list_providers', {}));
  const [chosen, setChosen] = useState(null);
  const list = providers.data ?? [];
  const providerId = chosen ?? list.find((p) => !p.experimental)?.id ?? list[0]?.id ?? null;
  return html`<div class="page models">
    <${ErrorLine} text=${providers.error} />
    <section class="card">
      <${Field} label="服务商"><select data-testid="model-provider" value=${providerId ?? ''} onChange=${(e) => setChosen(e.currentTarget.value)}>
        ${list.map((p) => html`<option value=${p.id}>${p.name}</option>`)}
      </select><//>
    </section>
    ${providerId && html`<${Registry} key=${providerId} providerId=${providerId} />`}
    <${LocalModels} />
  </div>`;
}
