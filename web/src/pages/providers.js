// 服务商: the providers with their state; add, edit (the key field shows the stored key's mask,
// and sending the mask back keeps the stored key), delete after confirming, enable, make
// active, test saved ones and unsaved forms, and pick a model from the provider's list.
import { useState } from 'preact/hooks';
import { html, ActionButton, ConfirmDelete, ErrorLine, Field, Switch, useLoad, notify, formatTime, reportError } from '../ui.js';
import { invoke } from '../api.js';

const STATUS_TEXT = { Available: '可用', Unavailable: '不可用', Unknown: '未检测' };

function emptyForm() {
  return {
    id: null,
    name: '',
    provider: 'custom',
    base_url: '',
    api_key: '',
    model_name: '',
    model_alias: '',
    protocol: 'openai',
    enabled: true,
    auto_adapt_base_url: true,
    tool_text_retry_enabled: false,
    tool_text_retry_extra: 0,
  };
}

function formOf(p) {
  return {
    id: p.id,
    name: p.name,
    provider: p.provider,
    base_url: p.base_url,
    api_key: p.api_key_masked,
    model_name: p.model_name,
    model_alias: p.model_alias ?? '',
    protocol: p.protocol,
    enabled: p.enabled,
    auto_adapt_base_url: p.auto_adapt_base_url,
    tool_text_retry_enabled: p.tool_text_retry_enabled,
    tool_text_retry_extra: p.tool_text_retry_extra,
  };
}

// The form as the provider commands read it.
function providerInput(f) {
  return {
    id: f.id,
    name: f.name.trim(),
    provider: f.provider.trim() || 'custom',
    base_url: f.base_url.trim(),
    api_key: f.api_key,
    model_name: f.model_name.trim(),
    model_alias: f.model_alias.trim() === '' ? null : f.model_alias.trim(),
    protocol: f.protocol,
    enabled: f.enabled,
    auto_adapt_base_url: f.auto_adapt_base_url,
    tool_text_retry_enabled: f.tool_text_retry_enabled,
    tool_text_retry_extra: Number(f.tool_text_retry_extra) || 0,
  };
}

function modelsInput(f) {
  return {
    base_url: f.base_url.trim(),
    api_key: f.api_key,
    protocol: f.protocol,
    vendor_id: null,
    auto_adapt_base_url: f.auto_adapt_base_url,
    provider_id: f.id,
  };
}

function testSummary(report) {
  if (!report) return '';
  if (report.ok) return `可用 · ${report.latencyMs ?? '?'} ms${report.reply ? ' · ' + report.reply : ''}`;
  return `不可用 · ${report.error ?? ''}`;
}

function ProviderForm({ initial, onSaved, onCancel }) {
  const [f, setF] = useState(initial);
  const [models, setModels] = useState(null);
  const [result, setResult] = useState('');
  const set = (k) => (e) => setF({ ...f, [k]: e.currentTarget.value });
  const save = async () => {
    await invoke('save_provider', { input: providerInput(f) });
    notify('已保存');
    onSaved();
  };
  const testDraft = async () => {
    setResult('');
    const report = await invoke('test_provider_draft', { input: modelsInput(f), modelName: f.model_name.trim() });
    setResult(testSummary(report));
  };
  const fetchModels = async () => {
    setModels(await invoke('list_provider_models', { input: modelsInput(f) }));
  };
  return html`<section class="card form" data-testid="provider-form">
    <h2>${f.id ? '编辑服务商' : '添加服务商'}</h2>
    <div class="grid2">
      <${Field} label="名称"><input name="name" value=${f.name} onInput=${set('name')} /><//>
      <${Field} label="类型"><input name="provider" value=${f.provider} onInput=${set('provider')} /><//>
      <${Field} label="Base URL"><input name="base_url" value=${f.base_url} onInput=${set('base_url')} placeholder="https://…/v1" /><//>
      <${Field} label="API Key"><input name="api_key" value=${f.api_key} onInput=${set('api_key')} autocomplete="off" /><//>
      <${Field} label="模型"><input name="model_name" value=${f.model_name} onInput=${set('model_name')} list="provider-model-list" /><//>
      <${Field} label="模型别名"><input name="model_alias" value=${f.model_alias} onInput=${set('model_alias')} /><//>
      <${Field} label="协议"><select name="protocol" value=${f.protocol} onChange=${set('protocol')}>
        <option value="openai">OpenAI</option><option value="anthropic">Anthropic</option></select><//>
      <${Field} label="工具文本重试次数"><input name="tool_text_retry_extra" type="number" min="0" value=${f.tool_text_retry_extra} onInput=${set('tool_text_retry_extra')} /><//>
    </div>
    <div class="row">
      <${Switch} label="启用" checked=${f.enabled} onChange=${(v) => setF({ ...f, enabled: v })} />
      <${Switch} label="自动适配 Base URL" checked=${f.auto_adapt_base_url} onChange=${(v) => setF({ ...f, auto_adapt_base_url: v })} />
      <${Switch} label="工具文本重试" checked=${f.tool_text_retry_enabled} onChange=${(v) => setF({ ...f, tool_text_retry_enabled: v })} />
    </div>
    ${models && html`<div class="model-picker" data-testid="model-picker">
      <span class="muted">选择模型：</span>
      ${models.length === 0 ? html`<span class="muted">没有模型</span>` : models.map(
        (m) => html`<button class=${'chip' + (m === f.model_name ? ' active' : '')} onClick=${() => setF({ ...f, model_name: m })}>${m}</button>`,
      )}</div>`}
    ${result && html`<p class="result" data-testid="draft-result">${result}</p>`}
    <div class="row">
      <${ActionButton} kind="primary" action=${save} testid="save-provider">保存<//>
      <${ActionButton} action=${testDraft} testid="test-draft">测试<//>
      <${ActionButton} action=${fetchModels} testid="fetch-models">获取模型列表<//>
      <button class="btn" onClick=${onCancel}>取消</button>
    </div>
  </section>`;
}

function ProviderRow({ p, active, reload }) {
  const [result, setResult] = useState('');
  const test = async () => {
    const r = await invoke('test_provider', { id: p.id });
    setResult(`${r.status}${r.report?.latencyMs != null ? ' · ' + r.report.latencyMs + ' ms' : ''}${r.report?.error ? ' · ' + r.report.error : ''}`);
    await reload();
  };
  const testModels = async () => {
    const rows = await invoke('test_provider_models', { id: p.id });
    setResult(rows.map((m) => `${m.modelName}: ${m.available ? '可用' : '不可用'}`).join('；') || '没有模型');
  };
  return html`<tr data-testid="provider-row" data-id=${p.id}>
    <td><strong>${p.name}</strong>${active && html` <span class="pill ok">当前</span>`}${p.experimental && html` <span class="pill">实验</span>`}${p.configured === false && html` <span class="pill bad" data-testid="provider-not-configured" title="免费通道未配置地址：用 vorn-cli init 或在本页添加服务商">未配置</span>`}
      <div class="muted small">${p.base_url}</div></td>
    <td>${p.model_name}</td>
    <td><code data-testid="provider-key">${p.api_key_masked}</code></td>
    <td><span class=${'pill ' + (p.status === 'Available' ? 'ok' : p.status === 'Unavailable' ? 'bad' : '')}
      data-testid="provider-status" title=${p.last_error ?? ''}>${p.status}</span>
      <div class="muted small">${STATUS_TEXT[p.status] ?? ''} ${p.last_checked_at ? formatTime(p.last_checked_at) : ''}</div>
      ${result && html`<div class="small" data-testid="provider-test-result">${result}</div>`}</td>
    <td><input type="checkbox" checked=${p.enabled} aria-label="启用" data-testid="provider-enabled"
      onChange=${async (e) => {
        try {
          await invoke('set_provider_enabled', { id: p.id, enabled: e.currentTarget.checked });
        } catch (err) {
          reportError(err);
        }
        await reload();
      }} /></td>
    <td class="actions">
      <${ActionButton} kind="small" action=${test} testid="test-provider">测试<//>
      <${ActionButton} kind="small" action=${testModels}>测试模型<//>
      ${!active && html`<${ActionButton} kind="small" action=${async () => { await invoke('set_active_provider', { id: p.id }); await reload(); }} testid="set-active">设为当前<//>`}
      ${!p.experimental && html`<button class="btn small" data-testid="edit-provider" onClick=${() => reload.edit(p)}>编辑</button>`}
      ${!p.experimental && html`<${ConfirmDelete} testid="delete-provider" action=${async () => {
        await invoke('delete_provider', { id: p.id });
        notify('已删除');
        await reload();
      }} />`}
    </td>
  </tr>`;
}

export function ProvidersPage() {
  const [editing, setEditing] = useState(null);
  const [state, reload] = useLoad(async () => {
    const [providers, status] = await Promise.all([invoke('list_providers', {}), invoke('get_status', {})]);
    return { providers, activeId: status.active_provider_id };
  });
  const refresh = async () => {
    await reload();
  };
  refresh.edit = (p) => setEditing(formOf(p));
  const providers = state.data?.providers ?? [];
  return html`<div class="page providers">
    <${ErrorLine} text=${state.error} />
    <div class="row"><button class="btn primary" data-testid="add-provider" onClick=${() => setEditing(emptyForm())}>添加服务商</button></div>
    ${editing && html`<${ProviderForm} key=${editing.id ?? 'new'} initial=${editing}
      onSaved=${async () => { setEditing(null); await reload(); }} onCancel=${() => setEditing(null)} />`}
    <section class="card">
      ${state.loading ? html`<p class="muted">加载中…</p>` : providers.length === 0 ? html`<p class="muted">还没有服务商</p>` : html`
      <div class="table-wrap"><table data-testid="providers">
        <thead><tr><th>名称</th><th>模型</th><th>密钥</th><th>状态</th><th>启用</th><th>操作</th></tr></thead>
        <tbody>${providers.map((p) => html`<${ProviderRow} key=${p.id} p=${p} active=${p.id === state.data.activeId} reload=${refresh} />`)}</tbody>
      </table></div>`}
    </section>
  </div>`;
}
