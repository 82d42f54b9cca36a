// API Key 池: each pool with its provider, selection and every key's usage; an editor where the
// keys are shown masked (a mask sent back keeps the stored key); delete; reset one key's usage
// or the whole pool's.
import { useState } from 'preact/hooks';
import { html, ActionButton, ConfirmDelete, ErrorLine, FormButtons, Field, Listing, RowsEditor, Switch, notify, useEditor, useFormSave, useListWithProviders } from '../ui.js';
import { invoke } from '../api.js';

const SELECTIONS = [
  ['roundRobin', '轮询'],
  ['leastUsed', '最少使用'],
];
const selectionText = (s) => (SELECTIONS.find(([k]) => k === s) ?? [s, s])[1];

function formOf(pool, providers) {
  if (!pool) return { id: '', name: '', providerId: providers[0]?.id ?? '', selection: 'roundRobin', keys: [] };
  return {
    id: pool.id,
    name: pool.name,
    providerId: pool.providerId,
    selection: pool.selection,
    keys: pool.keys.map((k) => ({ id: k.id, key: k.keyMasked, enabled: k.enabled })),
  };
}

// The pool editor's key rows: the key (its mask kept keeps the stored key) and its switch.
const KEY_COLUMNS = [
  {
    label: '密钥',
    cell: (k, change) => html`<input name="pool-key" class="grow" value=${k.key} autocomplete="off" placeholder="sk-…"
      onInput=${(e) => change({ key: e.currentTarget.value })} />`,
  },
  { label: '状态', cell: (k, change) => html`<${Switch} label="启用" checked=${k.enabled} onChange=${(v) => change({ enabled: v })} />` },
];

function PoolForm({ initial, providers, onSaved, onCancel }) {
  const [f, setF] = useState(initial);
  const { error, save } = useFormSave(async () => {
    const pool = {
      id: f.id,
      name: f.name.trim(),
      providerId: f.providerId,
      selection: f.selection,
      keys: f.keys.map((k) => ({ id: k.id, key: k.key.trim(), enabled: k.enabled })),
    };
    await invoke('save_api_key_pool', { input: { spec: pool } });
  }, onSaved);
  return html`<section class="card form" data-testid="pool-form">
    <h2>${f.id ? '编辑密钥池' : '新建密钥池'}</h2>
    <div class="grid2">
      <${Field} label="名称"><input name="name" value=${f.name} onInput=${(e) => setF({ ...f, name: e.currentTarget.value })} /><//>
      <${Field} label="服务商"><select name="providerId" value=${f.providerId} onChange=${(e) => setF({ ...f, providerId: e.currentTarget.value })}>
        ${providers.map((p) => html`<option value=${p.id}>${p.name}</option>`)}</select><//>
      <${Field} label="选择方式"><select name="selection" value=${f.selection} onChange=${(e) => setF({ ...f, selection: e.currentTarget.value })}>
        ${SELECTIONS.map(([k, t]) => html`<option value=${k}>${t}</option>`)}</select><//>
    </div>
    <h3>密钥</h3>
    <${RowsEditor} rows=${f.keys} onChange=${(keys) => setF({ ...f, keys })} columns=${KEY_COLUMNS}
      blank=${() => ({ id: '', key: '', enabled: true })} empty="还没有密钥" addLabel="添加密钥"
      testid="pool-key-editor" rowTestid="pool-key-edit" addTestid="add-pool-key" />
    <${FormButtons} error=${error} save=${save} onCancel=${onCancel} testid="save-pool" />
  </section>`;
}

function PoolCard({ pool, providerName, onEdit, reload }) {
  const reset = async (keyId) => {
    await invoke('reset_key_usage', { input: { pool_id: pool.id, key_id: keyId } });
    notify('用量已重置');
    await reload();
  };
  const requests = pool.keys.reduce((n, k) => n + (k.usage?.requestCount ?? 0), 0);
  const tokens = pool.keys.reduce((n, k) => n + (k.usage?.totalTokens ?? 0), 0);
  return html`<section class="card" data-testid="pool" data-id=${pool.id}>
    <div class="row between">
      <div><strong>${pool.name}</strong> <span class="muted">${providerName}</span> <span class="pill">${selectionText(pool.selection)}</span>
        <span class="muted small" data-testid="pool-summary"> ${pool.keys.length} 个密钥 · ${requests} 次请求 · ${tokens} tokens</span></div>
      <div class="actions">
        <${ActionButton} kind="small" action=${() => reset(null)} testid="reset-pool">全部重置<//>
        <button class="btn small" data-testid="edit-pool" onClick=${() => onEdit(pool)}>编辑</button>
        <${ConfirmDelete} action=${async () => {
          await invoke('delete_api_key_pool', { input: { pool_id: pool.id } });
          notify('已删除');
          await reload();
        }} />
      </div>
    </div>
    <div class="table-wrap"><table>
      <thead><tr><th>密钥</th><th>状态</th><th>请求</th><th>Tokens</th><th>最近错误</th><th></th></tr></thead>
      <tbody>${pool.keys.map((k) => html`<tr data-testid="pool-key" data-id=${k.id}>
        <td><code data-testid="pool-key-masked">${k.keyMasked}</code></td>
        <td><span class=${'pill ' + (k.enabled ? 'ok' : 'off')}>${k.enabled ? '启用' : '停用'}</span></td>
        <td data-testid="key-requests">${k.usage?.requestCount ?? 0}</td>
        <td>${k.usage?.totalTokens ?? 0}</td>
        <td class="small">${k.usage?.lastError ?? '—'}</td>
        <td><${ActionButton} kind="small" action=${() => reset(k.id)} testid="reset-key">重置<//></td>
      </tr>`)}</tbody>
    </table></div>
  </section>`;
}

export function KeyPoolsPage() {
  const { state, reload, items: pools, providers, names } = useListWithProviders('list_api_key_pools');
  const { editing, edit, done, cancel } = useEditor(reload);
  return html`<div class="page pools">
    <${ErrorLine} text=${state.error} />
    <div class="row">
      <button class="btn primary" data-testid="add-pool" onClick=${() => edit({ pool: null })}>新建密钥池</button>
      <${ActionButton} action=${reload} testid="refresh-pools">刷新<//>
    </div>
    ${editing && html`<${PoolForm} key=${editing.pool?.id ?? 'new'} initial=${formOf(editing.pool, providers)} providers=${providers}
      onSaved=${done} onCancel=${cancel} />`}
    <${Listing} state=${state} items=${pools} empty="还没有密钥池" card render=${(list) => list.map((p) => html`<${PoolCard} key=${p.id} pool=${p}
      providerName=${names[p.providerId] ?? p.providerId} onEdit=${(pool) => edit({ pool })} reload=${reload} />`)} />
  </div>`;
}
