// 客户端密钥: the keys callers send to this gateway, shown masked with a copy button and the
// primary one marked; create (the new key shown in full once, at once); rename, enable, quota;
// delete; reset usage.
import { useState } from 'preact/hooks';
import { html, ActionButton, ConfirmDelete, ErrorLine, FormButtons, Field, Listing, Switch, CopyButton, useLoad, notify, formatTime, reportError, useFormSave } from '../ui.js';
import { invoke } from '../api.js';

const limit = (v) => (String(v ?? '').trim() === '' ? null : Number(v));
const limitText = (v) => (v == null ? '不限' : String(v));

function CreateForm({ onCreated, onCancel }) {
  const [name, setName] = useState('');
  const [primary, setPrimary] = useState(false);
  const { error, save: create } = useFormSave(
    () => invoke('create_client_key', { input: { name: name.trim(), key: null, primary, quota: null } }),
    onCreated,
    '',
  );
  return html`<section class="card form" data-testid="create-key-form">
    <h2>新建客户端密钥</h2>
    <div class="grid2"><${Field} label="名称"><input name="name" value=${name} onInput=${(e) => setName(e.currentTarget.value)} /><//></div>
    <div class="row"><${Switch} label="设为主密钥" checked=${primary} onChange=${setPrimary} /></div>
    <${FormButtons} error=${error} save=${create} onCancel=${onCancel} testid="create-key" label="创建" />
  </section>`;
}

function EditForm({ k, onSaved, onCancel }) {
  const [name, setName] = useState(k.name);
  const [requestLimit, setRequestLimit] = useState(k.quota?.requestLimit ?? '');
  const [tokenLimit, setTokenLimit] = useState(k.quota?.tokenLimit ?? '');
  const { error, save } = useFormSave(async () => {
    await invoke('update_client_key', {
      input: { id: k.id, name: name.trim(), key: null, enabled: null, quota: { requestLimit: limit(requestLimit), tokenLimit: limit(tokenLimit) } },
    });
  }, onSaved);
  return html`<tr><td colspan="7"><div class="form" data-testid="edit-key-form">
    <div class="grid2">
      <${Field} label="名称"><input name="name" value=${name} onInput=${(e) => setName(e.currentTarget.value)} /><//>
      <${Field} label="请求次数上限"><input name="requestLimit" type="number" min="0" placeholder="不限" value=${requestLimit} onInput=${(e) => setRequestLimit(e.currentTarget.value)} /><//>
      <${Field} label="Token 上限"><input name="tokenLimit" type="number" min="0" placeholder="不限" value=${tokenLimit} onInput=${(e) => setTokenLimit(e.currentTarget.value)} /><//>
    </div>
    <${FormButtons} error=${error} save=${save} onCancel=${onCancel} testid="save-key" />
  </div></td></tr>`;
}

function KeyRow({ k, reload }) {
  const [editing, setEditing] = useState(false);
  const u = k.usage ?? {};
  return html`<tr data-testid="client-key" data-id=${k.id}>
      <td><strong data-testid="key-name">${k.name}</strong>${k.primary && html` <span class="pill ok">主密钥</span>`}</td>
      <td><code data-testid="key-masked">${k.keyMasked}</code>
        ${k.key && !k.key.includes('****') && html` <${CopyButton} text=${k.key} />`}</td>
      <td><input type="checkbox" checked=${k.enabled} aria-label="启用" data-testid="key-enabled" onChange=${async (e) => {
        try {
          await invoke('update_client_key', { input: { id: k.id, name: null, key: null, enabled: e.currentTarget.checked, quota: null } });
        } catch (err) {
          reportError(err);
        }
        await reload();
      }} /></td>
      <td data-testid="key-requests">${u.requestCount ?? 0}</td>
      <td>${u.totalTokens ?? 0}<div class="muted small">上限 ${limitText(k.quota?.requestLimit)} 次 · ${limitText(k.quota?.tokenLimit)} tokens</div></td>
      <td class="small">${u.lastUsedAt ? formatTime(u.lastUsedAt) : '—'}${u.lastError && html`<div class="error-line">${u.lastError}</div>`}</td>
      <td class="actions">
        <button class="btn small" data-testid="edit-key" onClick=${() => setEditing(!editing)}>编辑</button>
        <${ActionButton} kind="small" testid="reset-key" action=${async () => {
          await invoke('reset_client_key_usage', { input: { id: k.id } });
          notify('用量已重置');
          await reload();
        }}>重置用量<//>
        <${ConfirmDelete} testid="delete-key" action=${async () => {
          await invoke('delete_client_key', { input: { id: k.id } });
          notify('已删除');
          await reload();
        }} />
      </td>
    </tr>
    ${editing && html`<${EditForm} k=${k} onSaved=${async () => { setEditing(false); await reload(); }} onCancel=${() => setEditing(false)} />`}`;
}

export function ClientKeysPage() {
  const [creating, setCreating] = useState(false);
  const [created, setCreated] = useState(null);
  const [state, reload] = useLoad(() => invoke('list_client_keys', {}));
  const keys = state.data ?? [];
  return html`<div class="page client-keys">
    <${ErrorLine} text=${state.error} />
    <div class="row">
      <button class="btn primary" data-testid="add-key" onClick=${() => { setCreating(true); setCreated(null); }}>新建密钥</button>
      <${ActionButton} action=${reload} testid="refresh-keys">刷新<//>
    </div>
    ${created && html`<section class="card notice-card" data-testid="created-key">
      <p>密钥「${created.name}」已创建。完整密钥只在此处显示，请立即复制保存：</p>
      <div class="row"><code class="new-key" data-testid="created-key-text">${created.key}</code> <${CopyButton} text=${created.key} /></div>
      <button class="btn small" onClick=${() => setCreated(null)}>我已保存</button>
    </section>`}
    ${creating && html`<${CreateForm} onCreated=${async (made) => { setCreating(false); setCreated(made); await reload(); }} onCancel=${() => setCreating(false)} />`}
    <section class="card">
      <${Listing} state=${state} items=${keys} empty="还没有客户端密钥" render=${(list) => html`<div class="table-wrap"><table data-testid="client-keys">
        <thead><tr><th>名称</th><th>密钥</th><th>启用</th><th>请求</th><th>Tokens / 配额</th><th>最近使用</th><th>操作</th></tr></thead>
        <tbody>${list.map((k) => html`<${KeyRow} key=${k.id} k=${k} reload=${reload} />`)}</tbody>
      </table></div>`} />
    </section>
  </div>`;
}
