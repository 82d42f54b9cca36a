// 策略盒子: the boxes with their members; a form for name, public model id, mode with its
// threshold, cool-down, enabled and the members picked from the providers; the server's
// validation text shown as sent; each member's state from get_strategy_box_status.
import { useState } from 'preact/hooks';
import { html, ActionButton, ConfirmDelete, ErrorLine, FormButtons, Field, Listing, RowsEditor, Switch, useLoad, notify, formatTime, useEditor, useFormSave, useListWithProviders } from '../ui.js';
import { invoke } from '../api.js';

const MODES = [
  ['priority', '优先级'],
  ['weighted', '权重'],
  ['round_robin', '轮询'],
  ['speed_threshold', '速度阈值'],
];
const modeText = (m) => (MODES.find(([k]) => k === m) ?? [m, m])[1];

function emptyBox() {
  return { id: '', name: '', publicModelId: '', mode: 'priority', speedThresholdMs: '', cooldownMs: '', enabled: true, members: [] };
}

function formOf(b) {
  return {
    ...b,
    speedThresholdMs: b.speedThresholdMs ?? '',
    cooldownMs: b.cooldownMs ?? '',
    members: b.members.map((m) => ({ ...m })),
  };
}

const optionalNumber = (v) => (String(v).trim() === '' ? null : Number(v));

// The form as save_strategy_box reads it.
function boxRecord(f) {
  return {
    id: f.id,
    name: f.name.trim(),
    publicModelId: f.publicModelId,
    mode: f.mode,
    speedThresholdMs: f.mode === 'speed_threshold' ? optionalNumber(f.speedThresholdMs) : null,
    cooldownMs: optionalNumber(f.cooldownMs),
    enabled: f.enabled,
    members: f.members.map((m) => ({
      providerId: m.providerId,
      modelName: m.modelName.trim(),
      weight: Number(m.weight) || 0,
      priority: Number(m.priority) || 0,
    })),
  };
}

// The box editor's member rows: a provider (its model name comes along), the model, weight and
// priority.
function memberColumns(providers) {
  const number = (name, key) => (m, change) => html`<input name=${name} type="number" min="0" value=${m[key]}
    onInput=${(e) => change({ [key]: e.currentTarget.value })} />`;
  return [
    {
      label: '服务商',
      cell: (m, change) => html`<select name="member-provider" value=${m.providerId} onChange=${(e) => {
        const p = providers.find((x) => x.id === e.currentTarget.value);
        change({ providerId: p.id, modelName: p.model_name });
      }}>${providers.map((p) => html`<option value=${p.id}>${p.name}</option>`)}</select>`,
    },
    {
      label: '模型',
      cell: (m, change) => html`<input name="member-model" value=${m.modelName} onInput=${(e) => change({ modelName: e.currentTarget.value })} />`,
    },
    { label: '权重', cell: number('member-weight', 'weight') },
    { label: '优先级', cell: number('member-priority', 'priority') },
  ];
}

function BoxForm({ initial, providers, onSaved, onCancel }) {
  const [f, setF] = useState(initial);
  const set = (k) => (e) => setF({ ...f, [k]: e.currentTarget.value });
  const blankMember = (members) => {
    const p = providers[0];
    return { providerId: p?.id ?? '', modelName: p?.model_name ?? '', weight: 1, priority: members.length + 1 };
  };
  const { error, save } = useFormSave(async () => {
    await invoke('save_strategy_box', { input: { spec: boxRecord(f) } });
  }, onSaved);
  return html`<section class="card form" data-testid="box-form">
    <h2>${f.id ? '编辑策略盒子' : '新建策略盒子'}</h2>
    <div class="grid2">
      <${Field} label="名称"><input name="name" value=${f.name} onInput=${set('name')} /><//>
      <${Field} label="对外模型 ID"><input name="publicModelId" value=${f.publicModelId} onInput=${set('publicModelId')} /><//>
      <${Field} label="模式"><select name="mode" value=${f.mode} onChange=${set('mode')}>
        ${MODES.map(([k, t]) => html`<option value=${k}>${t}</option>`)}</select><//>
      ${f.mode === 'speed_threshold' && html`<${Field} label="速度阈值（毫秒）"><input name="speedThresholdMs" type="number" min="0"
        value=${f.speedThresholdMs} onInput=${set('speedThresholdMs')} /><//>`}
      <${Field} label="冷却时间（毫秒）"><input name="cooldownMs" type="number" min="0" value=${f.cooldownMs}
        onInput=${set('cooldownMs')} placeholder="默认" /><//>
    </div>
    <div class="row"><${Switch} label="启用" checked=${f.enabled} onChange=${(v) => setF({ ...f, enabled: v })} /></div>
    <h3>成员</h3>
    <${RowsEditor} rows=${f.members} onChange=${(members) => setF({ ...f, members })} columns=${memberColumns(providers)}
      blank=${blankMember} empty="还没有成员" addLabel="添加成员" canAdd=${providers.length > 0}
      testid="member-editor" rowTestid="member-edit-row" addTestid="add-member" />
    <${FormButtons} error=${error} save=${save} onCancel=${onCancel} testid="save-box" />
  </section>`;
}

function MemberStates({ box, names }) {
  const [state, reload] = useLoad(() => invoke('get_strategy_box_status', { input: { box_id: box.id } }), [box.id]);
  const rows = state.data ?? [];
  return html`<div data-testid="box-status">
    <${ErrorLine} text=${state.error} />
    <div class="table-wrap"><table>
      <thead><tr><th>成员</th><th>上次延迟</th><th>连续失败</th><th>冷却至</th><th>最近错误</th></tr></thead>
      <tbody>${rows.map((r) => html`<tr data-testid="member-state" data-provider=${r.providerId}>
        <td>${names[r.providerId] ?? r.providerId} / ${r.modelName}</td>
        <td>${r.lastLatencyMs != null ? r.lastLatencyMs + ' ms' : '—'}</td>
        <td data-testid="failures">${r.consecutiveFailures}</td>
        <td data-testid="cooldown">${r.cooldownUntil ? formatTime(r.cooldownUntil) : '—'}</td>
        <td class="small">${r.lastError ?? '—'}</td>
      </tr>`)}</tbody>
    </table></div>
    <div class="row"><${ActionButton} kind="small" action=${reload} testid="refresh-status">刷新状态<//></div>
  </div>`;
}

function BoxCard({ box, names, onEdit, reload }) {
  return html`<section class="card" data-testid="box" data-id=${box.id}>
    <div class="row between">
      <div><strong>${box.name}</strong> <code data-testid="box-model">${box.publicModelId}</code>
        <span class="pill">${modeText(box.mode)}</span>
        ${box.mode === 'speed_threshold' && box.speedThresholdMs != null && html` <span class="muted small">阈值 ${box.speedThresholdMs} ms</span>`}
        ${box.cooldownMs != null && html` <span class="muted small">冷却 ${box.cooldownMs} ms</span>`}
        ${' '}<span class=${'pill ' + (box.enabled ? 'ok' : 'off')}>${box.enabled ? '启用' : '停用'}</span></div>
      <div class="actions">
        <button class="btn small" data-testid="edit-box" onClick=${() => onEdit(box)}>编辑</button>
        <${ConfirmDelete} action=${async () => {
          await invoke('delete_strategy_box', { input: { box_id: box.id } });
          notify('已删除');
          await reload();
        }} />
      </div>
    </div>
    <${MemberStates} box=${box} names=${names} />
  </section>`;
}

export function StrategyBoxesPage() {
  const { state, reload, items: boxes, providers, names } = useListWithProviders('list_strategy_boxes');
  const { editing, edit, done, cancel } = useEditor(reload);
  return html`<div class="page boxes">
    <${ErrorLine} text=${state.error} />
    <div class="row"><button class="btn primary" data-testid="add-box" onClick=${() => edit(emptyBox())}>新建策略盒子</button></div>
    ${editing && html`<${BoxForm} key=${editing.id || 'new'} initial=${formOf(editing)} providers=${providers} onSaved=${done} onCancel=${cancel} />`}
    <${Listing} state=${state} items=${boxes} empty="还没有策略盒子" card
      render=${(list) => list.map((b) => html`<${BoxCard} key=${b.id} box=${b} names=${names} onEdit=${edit} reload=${reload} />`)} />
  </div>`;
}
