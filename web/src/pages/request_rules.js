// 请求改写: the request rules, the two built-in ones marked; an editor of scope and actions
// (the server's refusal, a bad header value among them, shown as sent); delete, which switches
// a built-in rule off instead of removing it.
import { useState } from 'preact/hooks';
import { html, ConfirmDelete, ErrorLine, FormButtons, Field, Listing, Switch, useEditor, useFormSave, useLoad, notify } from '../ui.js';
import { invoke } from '../api.js';

const BUILTIN = new Set(['builtin-codex-max-tokens', 'builtin-codex-tool-retry']);
const isBuiltin = (r) => BUILTIN.has(r.id) || r.id.startsWith('builtin-');

const SCOPES = [
  ['default', '默认'],
  ['codex', 'Codex'],
  ['agent', '指定客户端'],
  ['global', '全局'],
];
const ACTIONS = [
  ['setDefaultMaxTokens', '默认 max_tokens'],
  ['setHeader', '设置请求头'],
  ['setBodyField', '设置请求体字段'],
  ['toolTextRetry', '未调用工具时再要'],
];
const scopeText = (s) => (s.kind === 'agent' ? `客户端 ${s.label}` : (SCOPES.find(([k]) => k === s.kind) ?? [s.kind, s.kind])[1]);

function actionText(a) {
  switch (a.type) {
    case 'setDefaultMaxTokens': return `max_tokens 默认 ${a.value}`;
    case 'setHeader': return `请求头 ${a.key}: ${a.value}`;
    case 'setBodyField': return `请求体 ${a.key} = ${a.value}`;
    case 'toolTextRetry': return `未调用工具时再要 ${a.extra} 次`;
    default: return a.type;
  }
}

function newAction(type) {
  switch (type) {
    case 'setDefaultMaxTokens': return { type, value: 4096 };
    case 'toolTextRetry': return { type, extra: 1 };
    default: return { type, key: '', value: '' };
  }
}

function actionInput(a) {
  switch (a.type) {
    case 'setDefaultMaxTokens': return { type: a.type, value: Number(a.value) || 0 };
    case 'toolTextRetry': return { type: a.type, extra: Number(a.extra) || 0 };
    default: return { type: a.type, key: a.key.trim(), value: a.value };
  }
}

function ActionRow({ a, onChange, onRemove }) {
  const set = (k) => (e) => onChange({ ...a, [k]: e.currentTarget.value });
  return html`<div class="row" data-testid="action-row">
    <select name="action-type" value=${a.type} onChange=${(e) => onChange(newAction(e.currentTarget.value))}>
      ${ACTIONS.map(([k, t]) => html`<option value=${k}>${t}</option>`)}</select>
    ${a.type === 'setDefaultMaxTokens' && html`<input name="action-value" type="number" min="1" value=${a.value} onInput=${set('value')} />`}
    ${a.type === 'toolTextRetry' && html`<input name="action-extra" type="number" min="0" value=${a.extra} onInput=${set('extra')} />`}
    ${(a.type === 'setHeader' || a.type === 'setBodyField') && html`
      <input name="action-key" placeholder=${a.type === 'setHeader' ? '请求头名' : '字段名'} value=${a.key} onInput=${set('key')} />
      <textarea name="action-value" rows="1" placeholder="值" value=${a.value} onInput=${set('value')}></textarea>`}
    <button class="btn small danger" onClick=${onRemove}>移除</button>
  </div>`;
}

function RuleForm({ initial, onSaved, onCancel }) {
  const [f, setF] = useState(initial);
  const setScope = (kind) => setF({ ...f, scope: kind === 'agent' ? { kind, label: f.scope.label ?? '' } : { kind } });
  const { error, save } = useFormSave(async () => {
    const rule = {
      id: f.id,
      name: f.name.trim(),
      scope: f.scope.kind === 'agent' ? { kind: 'agent', label: (f.scope.label ?? '').trim() } : { kind: f.scope.kind },
      enabled: f.enabled,
      actions: f.actions.map(actionInput),
    };
    await invoke('save_request_rule', { input: { spec: rule } });
  }, onSaved);
  return html`<section class="card form" data-testid="rule-form">
    <h2>${f.id ? '编辑规则' : '新建规则'}</h2>
    <div class="grid2">
      <${Field} label="名称"><input name="name" value=${f.name} onInput=${(e) => setF({ ...f, name: e.currentTarget.value })} /><//>
      <${Field} label="作用范围"><select name="scope" value=${f.scope.kind} onChange=${(e) => setScope(e.currentTarget.value)}>
        ${SCOPES.map(([k, t]) => html`<option value=${k}>${t}</option>`)}</select><//>
      ${f.scope.kind === 'agent' && html`<${Field} label="客户端标签"><input name="scope-label" value=${f.scope.label ?? ''}
        onInput=${(e) => setF({ ...f, scope: { kind: 'agent', label: e.currentTarget.value } })} /><//>`}
    </div>
    <div class="row"><${Switch} label="启用" checked=${f.enabled} onChange=${(v) => setF({ ...f, enabled: v })} /></div>
    <h3>动作</h3>
    ${f.actions.length === 0 && html`<p class="muted">还没有动作</p>`}
    ${f.actions.map((a, i) => html`<${ActionRow} key=${i} a=${a}
      onChange=${(na) => setF({ ...f, actions: f.actions.map((x, j) => (j === i ? na : x)) })}
      onRemove=${() => setF({ ...f, actions: f.actions.filter((_, j) => j !== i) })} />`)}
    <div class="row"><button class="btn" data-testid="add-action" onClick=${() => setF({ ...f, actions: [...f.actions, newAction('setHeader')] })}>添加动作</button></div>
    <${FormButtons} error=${error} save=${save} onCancel=${onCancel} testid="save-rule" />
  </section>`;
}

function RuleRow({ r, onEdit, reload }) {
  const builtin = isBuiltin(r);
  return html`<tr data-testid="rule-row" data-id=${r.id}>
    <td><strong>${r.name}</strong>${builtin && html` <span class="pill">内置</span>`}<div class="muted small">${r.id}</div></td>
    <td>${scopeText(r.scope)}</td>
    <td class="small">${r.actions.map((a) => html`<div>${actionText(a)}</div>`)}</td>
    <td><span class=${'pill ' + (r.enabled ? 'ok' : 'off')} data-testid="rule-state">${r.enabled ? '开' : '关'}</span></td>
    <td class="actions">
      <button class="btn small" data-testid="edit-rule" onClick=${() => onEdit(r)}>编辑</button>
      <${ConfirmDelete} testid="delete-rule" confirmLabel=${builtin ? '确认关闭' : '确认删除'} action=${async () => {
        await invoke('delete_request_rule', { input: { rule_id: r.id } });
        notify(builtin ? '内置规则已关闭' : '已删除');
        await reload();
      }} />
    </td>
  </tr>`;
}

export function RequestRulesPage() {
  const [state, reload] = useLoad(() => invoke('list_request_rules', {}));
  const { editing, edit, done, cancel } = useEditor(reload);
  const rules = state.data ?? [];
  return html`<div class="page rules">
    <${ErrorLine} text=${state.error} />
    <p class="muted">内置规则删除后只会关闭，可随时重新启用。</p>
    <div class="row"><button class="btn primary" data-testid="add-rule"
      onClick=${() => edit({ id: '', name: '', scope: { kind: 'default' }, enabled: true, actions: [] })}>新建规则</button></div>
    ${editing && html`<${RuleForm} key=${editing.id || 'new'} initial=${{ ...editing, actions: editing.actions.map((a) => ({ ...a })) }}
      onSaved=${done} onCancel=${cancel} />`}
    <section class="card">
      <${Listing} state=${state} items=${rules} empty="没有规则" render=${(list) => html`<div class="table-wrap"><table data-testid="rules">
        <thead><tr><th>名称</th><th>作用范围</th><th>动作</th><th>状态</th><th>操作</th></tr></thead>
        <tbody>${list.map((r) => html`<${RuleRow} key=${r.id} r=${r} onEdit=${edit} reload=${reload} />`)}</tbody>
      </table></div>`} />
    </section>
  </div>`;
}
