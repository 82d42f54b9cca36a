// 客户端接管: the environment of Claude Code and Codex (variables, what is missing, issues) with
// install, uninstall, repair and the automatic takeover switch; the takeover profiles with their
// state, preview, apply, release, a custom profile's editor and delete; agent discovery (search,
// pick, add) and the capability table. Every action's answer, a refusal included, is shown
// beside it as the server sent it (the status masks key and token values itself).
import { useState, useEffect } from 'preact/hooks';
import {
  html, ActionButton, ConfirmDelete, ErrorLine, FormButtons, Field, Listing, Outcome, Switch, linesOf, notify, outcomeOf,
  textOf, useEditor, useFormSave, useLoad,
} from '../ui.js';
import { invoke } from '../api.js';
import { LaunchClientButton } from './desktop_buttons.js';

const CLIENTS = [
  ['claude', 'Claude Code'],
  ['codex', 'Codex'],
];

function EnvVars({ vars, testid }) {
  const names = Object.keys(vars ?? {}).sort();
  if (names.length === 0) return html`<p class="muted small">无</p>`;
  return html`<table class="small" data-testid=${testid}><tbody>${names.map((n) => html`<tr>
    <td class="nowrap"><code>${n}</code></td><td><code>${vars[n]}</code></td></tr>`)}</tbody></table>`;
}

function ClientEnv({ client, label, status, onReport }) {
  const [outcome, setOutcome] = useState(null);
  const run = async (cmd, args, okText) => {
    const done = await outcomeOf(() => invoke(cmd, args), () => okText);
    setOutcome(done);
    if (done.ok) onReport(done.value);
  };
  return html`<section class="card" data-testid="client-env" data-client=${client}>
    <div class="row between">
      <div><strong>${label}</strong> <span class=${'pill ' + (status.configured ? 'ok' : 'off')} data-testid="env-state">
        ${status.configured ? '已配置' : '未配置'}</span></div>
      <div class="actions">
        <${ActionButton} kind="small primary" testid="install-env" action=${() => run('install_clients_env', { client, autoStart: null }, '已安装')}>安装<//>
        <${ActionButton} kind="small" testid="uninstall-env" action=${() => run('uninstall_clients_env', { client }, '已卸载')}>卸载<//>
        <${LaunchClientButton} client=${client} label=${`在终端中启动 ${label}`} />
      </div>
    </div>
    <p class="muted small">${status.note}</p>
    <h3>环境变量</h3>
    <${EnvVars} vars=${status.variables} testid="env-vars" />
    ${status.missing.length > 0 && html`<p class="small">缺少：<span data-testid="env-missing">${status.missing.join('、')}</span></p>`}
    ${status.issues.length > 0 && html`<ul class="small bad-text" data-testid="env-issues">${status.issues.map((i) => html`<li>${i}</li>`)}</ul>`}
    <${Outcome} value=${outcome} testid="env-result" />
  </section>`;
}

function EnvSection() {
  const [report, setReport] = useState(null);
  const [auto, setAuto] = useState(null);
  const [error, setError] = useState('');
  const [outcome, setOutcome] = useState(null);
  const load = async () => {
    try {
      const [r, config] = await Promise.all([invoke('get_clients_env_status', {}), invoke('get_config', {})]);
      setReport(r);
      setAuto(!!config.auto_takeover_enabled);
      setError('');
    } catch (err) {
      if (!err.signedOut) setError(err.message);
    }
  };
  useEffect(() => {
    load();
  }, []);
  const repair = async () => {
    const done = await outcomeOf(() => invoke('repair_clients_env', {}), () => '已修复');
    setOutcome(done);
    if (done.ok) setReport(done.value);
  };
  const switchAuto = async (enabled) => {
    const done = await outcomeOf(() => invoke('set_auto_takeover', { enabled }), () => (enabled ? '自动接管已开启' : '自动接管已关闭'));
    setOutcome(done);
    if (done.ok) {
      setAuto(enabled);
      if (done.value && done.value.claude) setReport(done.value);
      else await load();
    }
  };
  return html`<section class="card" data-testid="env-section">
    <h2>环境变量接管</h2>
    <${ErrorLine} text=${error} />
    ${report && html`<p class="small">网关地址 <code data-testid="listen-url">${report.listen_url}</code>
      <span class=${'pill ' + (report.gateway_reachable ? 'ok' : 'bad')}>${report.gateway_reachable ? '可连接' : '不可连接'}</span>
      ${report.has_issues && html` <span class="pill bad">有问题</span>`}</p>`}
    <div class="row">
      ${auto !== null && html`<${Switch} label="自动接管" checked=${auto} testid="auto-takeover" onChange=${switchAuto} />`}
      <${ActionButton} kind="small" testid="repair-env" action=${repair}>修复<//>
      <${ActionButton} kind="small" testid="refresh-env" action=${load}>刷新<//>
    </div>
    <${Outcome} value=${outcome} testid="env-section-result" />
    ${report && html`<div class="grid2">${CLIENTS.map(([client, label]) => html`<${ClientEnv} key=${client} client=${client} label=${label}
      status=${report[client]} onReport=${setReport} />`)}</div>`}
  </section>`;
}

function Preview({ p }) {
  return html`<div class="preview" data-testid="takeover-preview">
    <p class="small">${p.note}</p>
    <p class="small">方式 <code>${p.config_kind}</code> · ${p.revertable ? '可还原' : '不可还原'}</p>
    ${p.env_names.length > 0 && html`<p class="small">设置变量：${p.env_names.map((n) => html`<code>${n}</code> `)}</p>`}
    ${p.env_cleared.length > 0 && html`<p class="small">清除变量：${p.env_cleared.map((n) => html`<code>${n}</code> `)}</p>`}
    ${p.config_writes.length > 0 && html`<table class="small" data-testid="preview-writes"><thead><tr><th>文件</th><th>字段</th></tr></thead>
      <tbody>${p.config_writes.map((w) => html`<tr><td><code>${w.path}</code></td><td><code>${w.field}</code></td></tr>`)}</tbody></table>`}
    ${p.skill_dirs.length > 0 && html`<p class="small">技能目录：${p.skill_dirs.map((d) => html`<code>${d}</code> `)}</p>`}
    ${p.warnings.length > 0 && html`<ul class="small bad-text">${p.warnings.map((w) => html`<li>${w}</li>`)}</ul>`}
  </div>`;
}

function ProfileRow({ p, onEdit, reload }) {
  const [preview, setPreview] = useState(null);
  const [outcome, setOutcome] = useState(null);
  const act = async (cmd, args, okText) => {
    const done = await outcomeOf(() => invoke(cmd, args), () => okText);
    setOutcome(done);
    if (done.ok) await reload();
  };
  const showPreview = async () => {
    if (preview) return setPreview(null);
    const done = await outcomeOf(() => invoke('preview_takeover', { profileId: p.id }), () => '');
    if (done.ok) setPreview(done.value);
    else setOutcome(done);
  };
  const found = [p.cli_detected && '程序', p.settings_detected && '配置', p.skills_detected && '技能目录'].filter(Boolean);
  return html`<tr data-testid="profile-row" data-id=${p.id}>
      <td><strong>${p.name}</strong>${p.builtin && html` <span class="pill">内置</span>`}<div class="muted small">${p.id} · ${p.vendor} · ${p.protocol}</div></td>
      <td><span class=${'pill ' + (p.configured ? 'ok' : 'off')} data-testid="profile-state">${p.configured ? '已接管' : '未接管'}</span>
        ${p.refusal && html`<div class="error-line small" data-testid="profile-refusal">${p.refusal}</div>`}</td>
      <td class="small">${found.length ? '已发现 ' + found.join('、') : '未发现'}
        <div class="muted">${p.skills_count} 个技能 · ${p.plugins_count} 个插件</div>
        ${p.settings_path && html`<div class="muted"><code>${p.settings_path}</code></div>`}</td>
      <td class="actions">
        <${ActionButton} kind="small" testid="preview-profile" action=${showPreview}>${preview ? '收起预览' : '预览'}<//>
        ${p.configured
          ? html`<${ActionButton} kind="small" testid="release-profile" action=${() => act('release_takeover_profile', { profileId: p.id }, '已释放')}>释放<//>`
          : html`<${ActionButton} kind="small primary" testid="apply-profile" action=${() => act('apply_takeover_profile', { profileId: p.id, autoStart: null }, '已接管')}>接管<//>`}
        ${!p.builtin && html`<button class="btn small" data-testid="edit-profile" onClick=${() => onEdit(p)}>编辑</button>`}
        ${p.can_delete && html`<${ConfirmDelete} testid="delete-profile" action=${async () => {
          await invoke('delete_takeover_profile', { profileId: p.id });
          notify('已删除');
          await reload();
        }} />`}
      </td>
    </tr>
    ${(preview || outcome) && html`<tr data-testid="profile-detail" data-id=${p.id}><td colspan="4">
      <${Outcome} value=${outcome} testid="profile-result" />
      ${preview && html`<${Preview} p=${preview} />`}
    </td></tr>`}`;
}

const emptyProfile = () => ({
  id: '', name: '', vendor: '', description: '', protocol: 'openai', envVars: [], clearVars: '', settingsDirs: '',
  settingsPath: '', skillDirs: '', launchCommand: '', isNew: true,
});

function formOfProfile(p) {
  if (!p) return emptyProfile();
  return {
    id: p.id, name: p.name, vendor: p.vendor, description: p.description, protocol: p.protocol,
    envVars: Object.entries(p.env_vars ?? {}).map(([name, value]) => ({ name, value })),
    clearVars: textOf(p.clear_vars), settingsDirs: textOf(p.settings_dirs), settingsPath: p.settings_path ?? '',
    skillDirs: textOf(p.skill_dirs), launchCommand: p.launch_command ?? '', isNew: false,
  };
}

function ProfileForm({ initial, onSaved, onCancel }) {
  const [f, setF] = useState(initial);
  const set = (k) => (e) => setF({ ...f, [k]: e.currentTarget.value });
  const setVar = (i, k, v) => setF({ ...f, envVars: f.envVars.map((x, j) => (j === i ? { ...x, [k]: v } : x)) });
  const { error, save } = useFormSave(async () => {
    const input = {
      id: f.id.trim(), name: f.name, vendor: f.vendor, description: f.description, protocol: f.protocol,
      envVars: Object.fromEntries(f.envVars.filter((v) => v.name.trim() !== '').map((v) => [v.name.trim(), v.value])),
      clearVars: linesOf(f.clearVars), settingsDirs: linesOf(f.settingsDirs),
      settingsPath: f.settingsPath.trim() === '' ? null : f.settingsPath.trim(),
      skillDirs: linesOf(f.skillDirs), launchCommand: f.launchCommand.trim() === '' ? null : f.launchCommand.trim(),
    };
    await invoke('save_takeover_profile', { input });
  }, onSaved);
  return html`<section class="card form" data-testid="profile-form">
    <h2>${f.isNew ? '添加自定义模板' : '编辑模板'}</h2>
    <div class="grid2">
      <${Field} label="ID"><input name="id" value=${f.id} disabled=${!f.isNew} onInput=${set('id')} placeholder="my-agent" /><//>
      <${Field} label="名称"><input name="name" value=${f.name} onInput=${set('name')} /><//>
      <${Field} label="厂商"><input name="vendor" value=${f.vendor} onInput=${set('vendor')} /><//>
      <${Field} label="协议"><select name="protocol" value=${f.protocol} onChange=${set('protocol')}>
        <option value="openai">openai</option><option value="anthropic">anthropic</option></select><//>
      <${Field} label="配置文件"><input name="settingsPath" value=${f.settingsPath} onInput=${set('settingsPath')} placeholder="~/.my-agent/config.json" /><//>
      <${Field} label="启动命令"><input name="launchCommand" value=${f.launchCommand} onInput=${set('launchCommand')} /><//>
    </div>
    <${Field} label="说明"><input name="description" value=${f.description} onInput=${set('description')} /><//>
    <h3>环境变量</h3>
    <p class="muted small">值中可用 {anthropic_base}、{openai_base}、{client_key}。</p>
    ${f.envVars.map((v, i) => html`<div class="row" data-testid="profile-var">
      <input name="var-name" value=${v.name} placeholder="OPENAI_BASE_URL" onInput=${(e) => setVar(i, 'name', e.currentTarget.value)} />
      <input name="var-value" class="grow" value=${v.value} placeholder="{openai_base}" onInput=${(e) => setVar(i, 'value', e.currentTarget.value)} />
      <button class="btn small danger" onClick=${() => setF({ ...f, envVars: f.envVars.filter((_, j) => j !== i) })}>移除</button>
    </div>`)}
    <div class="row"><button class="btn" data-testid="add-profile-var" onClick=${() => setF({ ...f, envVars: [...f.envVars, { name: '', value: '' }] })}>添加变量</button></div>
    <div class="grid2">
      <${Field} label="清除的变量（每行一个）"><textarea name="clearVars" rows="3" value=${f.clearVars} onInput=${set('clearVars')}></textarea><//>
      <${Field} label="配置目录（每行一个）"><textarea name="settingsDirs" rows="3" value=${f.settingsDirs} onInput=${set('settingsDirs')}></textarea><//>
      <${Field} label="技能目录（每行一个）"><textarea name="skillDirs" rows="3" value=${f.skillDirs} onInput=${set('skillDirs')}></textarea><//>
    </div>
    <${FormButtons} error=${error} save=${save} onCancel=${onCancel} testid="save-profile" />
  </section>`;
}

function ProfilesSection({ profiles }) {
  const [state, reload] = profiles;
  const { editing, edit, done, cancel } = useEditor(reload);
  const list = state.data ?? [];
  return html`<section class="card" data-testid="profiles">
    <div class="row between"><h2>接管模板</h2>
      <div class="actions">
        <button class="btn small primary" data-testid="add-profile" onClick=${() => edit({ profile: null })}>添加自定义模板</button>
        <${ActionButton} kind="small" testid="refresh-profiles" action=${reload}>刷新<//>
      </div></div>
    <${ErrorLine} text=${state.error} />
    ${editing && html`<${ProfileForm} key=${editing.profile?.id ?? 'new'} initial=${formOfProfile(editing.profile)} onSaved=${done} onCancel=${cancel} />`}
    <${Listing} state=${state} items=${list} empty="没有接管模板" render=${(rows) => html`<div class="table-wrap"><table>
      <thead><tr><th>客户端</th><th>状态</th><th>本机</th><th>操作</th></tr></thead>
      <tbody>${rows.map((p) => html`<${ProfileRow} key=${p.id} p=${p} onEdit=${(profile) => edit({ profile })} reload=${reload} />`)}</tbody>
    </table></div>`} />
  </section>`;
}

// The record add_discovered_agents reads for one found client.
const addInput = (a, extraPath) => ({
  id: a.id, extraPath: extraPath.trim() === '' ? null : extraPath.trim(), name: a.name, vendor: a.vendor, protocol: a.protocol,
  cliPath: a.cli_path ?? null, settingsPath: a.settings_path ?? null, skillDirs: a.skill_dirs, launchCommand: a.launch_command ?? null,
  hitReasons: a.hit_reasons, envVars: a.env_vars, clearVars: a.clear_vars, requiresPath: a.requires_path,
});

function DiscoverSection({ onAdded }) {
  const [query, setQuery] = useState('');
  const [found, setFound] = useState(null);
  const [picked, setPicked] = useState({});
  const [paths, setPaths] = useState({});
  const [outcome, setOutcome] = useState(null);
  const search = async () => {
    setOutcome(null);
    const done = await outcomeOf(() => invoke('discover_agents', { query }), () => '');
    if (!done.ok) return setOutcome(done);
    setFound(done.value);
    setPicked({});
  };
  const add = async () => {
    const items = found.filter((a) => picked[a.id]).map((a) => addInput(a, paths[a.id] ?? ''));
    const done = await outcomeOf(() => invoke('add_discovered_agents', { items }), (added) => `已添加 ${added.map((p) => p.name).join('、')}`);
    setOutcome(done);
    if (done.ok) {
      await search();
      setOutcome(done);
      await onAdded();
    }
  };
  return html`<section class="card" data-testid="discover">
    <h2>发现 Agent</h2>
    <div class="row">
      <input name="discover-query" class="grow" value=${query} placeholder="名称或程序名，留空列出全部" onInput=${(e) => setQuery(e.currentTarget.value)} />
      <${ActionButton} testid="discover-agents" action=${search}>搜索<//>
    </div>
    ${found && (found.length === 0 ? html`<p class="muted">没有发现</p>` : html`<div class="table-wrap"><table data-testid="discovered">
      <thead><tr><th></th><th>Agent</th><th>依据</th><th>路径</th></tr></thead>
      <tbody>${found.map((a) => html`<tr data-testid="discovered-row" data-id=${a.id}>
        <td><input type="checkbox" aria-label=${'选择 ' + a.name} disabled=${a.already_added} checked=${!!picked[a.id]}
          onChange=${(e) => setPicked({ ...picked, [a.id]: e.currentTarget.checked })} /></td>
        <td><strong>${a.name}</strong> <span class="muted small">${a.vendor}</span>
          ${a.already_added && html` <span class="pill">已在列表</span>`}
          <span class=${'pill ' + (a.confidence === 'high' ? 'ok' : '')}>${a.confidence === 'high' ? '可信' : '待确认'}</span>
          ${a.warning && html`<div class="small bad-text">${a.warning}</div>`}</td>
        <td class="small">${a.hit_reasons.join('；')}</td>
        <td>${a.requires_path
          ? html`<input name="extra-path" placeholder="配置或技能目录" value=${paths[a.id] ?? ''} onInput=${(e) => setPaths({ ...paths, [a.id]: e.currentTarget.value })} />`
          : html`<code class="small">${a.cli_path ?? a.settings_path ?? '—'}</code>`}</td>
      </tr>`)}</tbody></table></div>
      <div class="row"><${ActionButton} kind="primary" testid="add-discovered" action=${add}>添加所选<//></div>`)}
    <${Outcome} value=${outcome} testid="discover-result" />
  </section>`;
}

function Capabilities() {
  const [state] = useLoad(() => invoke('list_agent_capabilities', {}));
  const rows = state.data ?? [];
  return html`<section class="card" data-testid="capabilities">
    <h2>能力表</h2>
    <${ErrorLine} text=${state.error} />
    <${Listing} state=${state} items=${rows} empty="无" render=${(list) => html`<div class="table-wrap"><table class="small capability-table">
      <colgroup><col class="c-agent" /><col /><col class="c-path" /><col class="c-fields" /><col class="c-path" /><col class="c-note" /></colgroup>
      <thead><tr><th>Agent</th><th>方式</th><th>配置文件</th><th>写入项</th><th>技能目录</th><th>说明</th></tr></thead>
      <tbody>${list.map((c) => html`<tr data-testid="capability" data-id=${c.id}>
        <td><strong>${c.name}</strong><div class="muted">${c.id}</div></td>
        <td class="nowrap"><code>${c.config_kind}</code>${c.revertable && html`<div class="muted">可还原</div>`}</td>
        <td>${c.config_path ? html`<code>${c.config_path}</code>` : '—'}</td>
        <td>${c.writable_fields.map((w) => html`<div><code>${w}</code></div>`)}</td>
        <td>${c.skill_dirs.map((d) => html`<div><code>${d}</code></div>`)}</td>
        <td>${c.note}</td>
      </tr>`)}</tbody></table></div>`} />
  </section>`;
}

export function TakeoverPage() {
  const profiles = useLoad(() => invoke('list_takeover_profiles', {}));
  return html`<div class="page takeover">
    <${EnvSection} />
    <${ProfilesSection} profiles=${profiles} />
    <${DiscoverSection} onAdded=${profiles[1]} />
    <${Capabilities} />
  </div>`;
}
