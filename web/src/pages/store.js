// 技能商店: the skill repositories (add by address or owner and repository, branch, weight,
// enable, remove, refresh one or all, each job's answer shown); the catalog with its search;
// install, uninstall, mount into Claude Code, Codex or both, unmount; installing every skill of a
// git address; the local skills and the agents' skill folders; the client folders; the plugin
// panel of Claude Code and Codex; the store settings with the GitHub proxy dialog.
import { useState, useEffect } from 'preact/hooks';
import { html, ActionButton, ConfirmDelete, ErrorLine, Field, Listing, Outcome, Switch, notify, outcomeOf, useLoad } from '../ui.js';
import { OpenSkillButton, OpenStagingButton } from './desktop_buttons.js';
import { hasBridge, invoke } from '../api.js';

const TARGETS = [
  ['claude', 'Claude Code'],
  ['codex', 'Codex'],
  [null, '两者'],
];

// The web answers the stored records (no label or skill count), the desktop answers views.
const repoLabel = (r) => r.label ?? (r.owner && r.repo ? `${r.owner}/${r.repo}` : (r.clone_url ?? '').trim());

const jobText = (views) => `完成（${views.length} 个仓库）`;

function RepoRow({ r, onList }) {
  const [branch, setBranch] = useState(r.branch);
  const [weight, setWeight] = useState(String(r.weight));
  const [outcome, setOutcome] = useState(null);
  const run = async (cmd, args, okText) => {
    setOutcome(null);
    const done = await outcomeOf(() => invoke(cmd, args), okText);
    setOutcome(done);
    if (done.ok) await onList(done.value);
  };
  const update = (fields) => run('store_update_repo', { repoId: r.id, branch: null, weight: null, enabled: null, ...fields }, () => '已保存');
  const changed = branch !== r.branch || weight !== String(r.weight);
  return html`<tr data-testid="repo-row" data-id=${r.id}>
      <td><strong data-testid="repo-label">${repoLabel(r)}</strong><div class="muted small">${r.id}</div>
        ${r.skill_count != null && html`<div class="small" data-testid="repo-skill-count">${r.skill_count} 个技能</div>`}</td>
      <td><input name="repo-branch" class="narrow" value=${branch} onInput=${(e) => setBranch(e.currentTarget.value)} /></td>
      <td><input name="repo-weight" class="narrow" type="number" value=${weight} onInput=${(e) => setWeight(e.currentTarget.value)} /></td>
      <td><${Switch} label="" checked=${r.enabled} testid="repo-enabled" onChange=${(enabled) => update({ enabled })} /></td>
      <td class="small">${r.last_error ? html`<span class="bad-text">${r.last_error}</span>` : r.last_refresh_at ? '已同步' : '未同步'}</td>
      <td class="actions">
        ${changed && html`<${ActionButton} kind="small primary" testid="save-repo" action=${() => update({ branch, weight: Number(weight) || 0 })}>保存<//>`}
        <${ActionButton} kind="small" testid="refresh-repo" action=${() => run('store_refresh_repo', { repoId: r.id }, () => 'Ok')}>刷新<//>
        <${ConfirmDelete} testid="remove-repo" action=${() => run('store_remove_repo', { repoId: r.id }, () => '已移除')} />
      </td>
    </tr>
    ${outcome && html`<tr><td colspan="6"><${Outcome} value=${outcome} testid="repo-result" /></td></tr>`}`;
}

function AddRepo({ onList }) {
  const [byAddress, setByAddress] = useState(true);
  const [f, setF] = useState({ url: '', owner: '', repo: '', branch: 'main', weight: '0' });
  const [outcome, setOutcome] = useState(null);
  const set = (k) => (e) => setF({ ...f, [k]: e.currentTarget.value });
  const add = async () => {
    setOutcome(null);
    const args = byAddress
      ? { url: f.url, branch: f.branch, weight: Number(f.weight) || 0, owner: null, repo: null }
      : { url: '', branch: f.branch, weight: Number(f.weight) || 0, owner: f.owner, repo: f.repo };
    const done = await outcomeOf(() => invoke('store_add_repo', args), () => '已添加');
    setOutcome(done);
    if (done.ok) await onList(done.value);
  };
  const test = async () => {
    const url = byAddress ? f.url : `${f.owner.trim()}/${f.repo.trim()}`;
    setOutcome(await outcomeOf(() => invoke('store_test_repo', { url, branch: f.branch })));
  };
  return html`<div class="form" data-testid="add-repo">
    <div class="row">
      <label class="switch"><input type="radio" name="repo-form" checked=${byAddress} onChange=${() => setByAddress(true)} /><span>git 地址</span></label>
      <label class="switch"><input type="radio" name="repo-form" checked=${!byAddress} data-testid="by-owner" onChange=${() => setByAddress(false)} /><span>owner / 仓库</span></label>
    </div>
    <div class="grid2">
      ${byAddress
        ? html`<${Field} label="地址"><input name="repo-url" value=${f.url} onInput=${set('url')} placeholder="https://github.com/owner/repo" /><//>`
        : html`<${Field} label="owner"><input name="repo-owner" value=${f.owner} onInput=${set('owner')} /><//>
               <${Field} label="仓库"><input name="repo-name" value=${f.repo} onInput=${set('repo')} /><//>`}
      <${Field} label="分支"><input name="new-branch" value=${f.branch} onInput=${set('branch')} /><//>
      <${Field} label="权重"><input name="new-weight" type="number" value=${f.weight} onInput=${set('weight')} /><//>
    </div>
    <div class="row">
      <${ActionButton} kind="primary" testid="add-repo-button" action=${add}>添加仓库<//>
      <${ActionButton} testid="test-repo" action=${test}>测试<//>
    </div>
    <${Outcome} value=${outcome} testid="add-repo-result" />
  </div>`;
}

function ReposSection({ repos, setRepos, onChanged }) {
  const [outcome, setOutcome] = useState(null);
  const onList = async (views) => {
    setRepos(views);
    await onChanged();
  };
  const refreshAll = async () => {
    setOutcome(null);
    const done = await outcomeOf(() => invoke('store_refresh_all_repos', {}), jobText);
    setOutcome(done);
    if (done.ok) await onList(done.value);
  };
  const ensurePreferred = async () => {
    setOutcome(null);
    const done = await outcomeOf(() => invoke('store_ensure_preferred_repo', {}), (r) => r.message);
    setOutcome(done);
    if (done.ok) await onList(await invoke('store_list_repos', {}));
  };
  return html`<section class="card" data-testid="repos">
    <div class="row between"><h2>仓库</h2>
      <div class="actions">
        <${ActionButton} kind="small" testid="ensure-preferred" action=${ensurePreferred}>拉取推荐仓库<//>
        <${ActionButton} kind="small" testid="refresh-all-repos" action=${refreshAll}>全部刷新<//>
      </div></div>
    <${Outcome} value=${outcome} testid="refresh-all-result" />
    <${Listing} state=${repos} items=${repos.data ?? []} empty="还没有仓库" render=${(list) => html`<div class="table-wrap"><table>
      <thead><tr><th>仓库</th><th>分支</th><th>权重</th><th>启用</th><th>同步</th><th>操作</th></tr></thead>
      <tbody>${list.map((r) => html`<${RepoRow} key=${r.id + r.branch + r.weight} r=${r} onList=${onList} />`)}</tbody>
    </table></div>`} />
    <h3>添加仓库</h3>
    <${AddRepo} onList=${onList} />
  </section>`;
}

function SkillRow({ s, onChanged }) {
  const [target, setTarget] = useState('claude');
  const [outcome, setOutcome] = useState(null);
  const run = async (cmd, args, okText) => {
    const done = await outcomeOf(() => invoke(cmd, args), () => okText);
    setOutcome(done);
    if (done.ok) await onChanged();
  };
  const targetArg = target === 'both' ? null : target;
  const mounts = [s.mounted_claude && 'Claude Code', s.mounted_codex && 'Codex'].filter(Boolean);
  return html`<tr data-testid="skill-row" data-id=${s.id}>
    <td><strong data-testid="skill-name">${s.name}</strong><div class="muted small">${s.description ?? ''}</div></td>
    <td class="small">${s.repo_label}<div class="muted"><code>${s.relative_path}</code></div></td>
    <td class="small"><span class=${'pill ' + (s.staged ? 'ok' : 'off')} data-testid="skill-staged">${s.staged ? '已安装' : '未安装'}</span>
      <div data-testid="skill-mounts">${mounts.length ? '已挂载：' + mounts.join('、') : s.mounted ? '已挂载' : '未挂载'}</div></td>
    <td class="actions">
      ${s.staged
        ? html`<select name="mount-target" value=${target} onChange=${(e) => setTarget(e.currentTarget.value)}>
            ${TARGETS.map(([k, t]) => html`<option value=${k ?? 'both'}>${t}</option>`)}</select>
          <${ActionButton} kind="small primary" testid="mount-skill" action=${() => run('store_mount_skill', { skillId: s.id, target: targetArg }, '已挂载')}>挂载<//>
          <${ActionButton} kind="small" testid="unmount-skill" action=${() => run('store_unmount_skill', { skillId: s.id, target: targetArg }, '已卸下')}>卸下<//>
          <${ConfirmDelete} testid="uninstall-skill" label="卸载" confirmLabel="确认卸载" action=${() => run('store_uninstall_skill', { skillId: s.id }, '已卸载')} />
          <${OpenSkillButton} id=${s.id} />`
        : html`<${ActionButton} kind="small primary" testid="install-skill" action=${() => run('store_install_skill', { skillId: s.id }, '已安装')}>安装<//>`}
      <${Outcome} value=${outcome} testid="skill-result" />
    </td>
  </tr>`;
}

function CatalogSection({ version, onChanged }) {
  const [query, setQuery] = useState('');
  const [state] = useLoad(() => invoke('store_list_catalog', { query: query === '' ? null : query }), [query, version]);
  return html`<section class="card" data-testid="catalog">
    <div class="row between"><h2>技能</h2>
      <input name="catalog-query" class="grow" value=${query} placeholder="搜索技能名称" onInput=${(e) => setQuery(e.currentTarget.value)} /></div>
    <${ErrorLine} text=${state.error} />
    <${Listing} state=${state} items=${state.data ?? []} empty=${query ? '没有匹配的技能' : '目录为空：添加仓库并刷新'} render=${(list) => html`
      <div class="table-wrap"><table>
        <thead><tr><th>技能</th><th>来源</th><th>状态</th><th>操作</th></tr></thead>
        <tbody>${list.map((s) => html`<${SkillRow} key=${s.id} s=${s} onChanged=${onChanged} />`)}</tbody>
      </table></div>`} />
  </section>`;
}

function GitInstall({ onChanged }) {
  const [url, setUrl] = useState('');
  const [branch, setBranch] = useState('');
  const [outcome, setOutcome] = useState(null);
  const install = async () => {
    const done = await outcomeOf(
      () => invoke('store_install_git_skills', { url, branch: branch.trim() === '' ? null : branch }),
      (r) => `${r.note}${r.installed.length ? '：' + r.installed.join('、') : ''}`,
    );
    setOutcome(done);
    if (done.ok) await onChanged();
  };
  return html`<section class="card form" data-testid="git-install">
    <h2>从 git 地址安装全部技能</h2>
    <div class="grid2">
      <${Field} label="地址"><input name="git-url" value=${url} onInput=${(e) => setUrl(e.currentTarget.value)} placeholder="https://github.com/owner/repo" /><//>
      <${Field} label="分支（可空）"><input name="git-branch" value=${branch} onInput=${(e) => setBranch(e.currentTarget.value)} /><//>
    </div>
    <div class="row"><${ActionButton} kind="primary" testid="install-git" action=${install}>安装<//></div>
    <${Outcome} value=${outcome} testid="git-install-result" />
  </section>`;
}

function LocalSection({ version, onChanged }) {
  const [state, reload] = useLoad(async () => {
    const [skills, agents] = await Promise.all([invoke('store_list_local_skills', {}), invoke('store_list_skill_agents', {})]);
    return { skills, agents };
  }, [version]);
  const [name, setName] = useState('');
  const [outcome, setOutcome] = useState(null);
  const create = async () => {
    const done = await outcomeOf(() => invoke('store_create_local_skill', { name }), (s) => `已创建 ${s.name}`);
    setOutcome(done);
    if (done.ok) {
      setName('');
      await reload();
      await onChanged();
    }
  };
  const skills = state.data?.skills ?? [];
  const agents = state.data?.agents ?? [];
  return html`<section class="card" data-testid="local-skills">
    <h2>本地技能</h2>
    <${ErrorLine} text=${state.error} />
    <${Listing} state=${state} items=${skills} empty="还没有本地技能" render=${(list) => html`<div class="table-wrap"><table>
      <thead><tr><th>技能</th><th>来源</th><th>挂载</th><th>建议</th>${hasBridge() && html`<th></th>`}</tr></thead>
      <tbody>${list.map((s) => html`<tr data-testid="local-skill" data-id=${s.id}>
        <td><strong>${s.name}</strong>${s.is_local && html` <span class="pill">本地</span>`}<div class="muted small">${s.description ?? ''}</div>
          ${s.triggers.length > 0 && html`<div class="small muted">触发词：${s.triggers.join('、')}</div>`}</td>
        <td class="small">${s.repo_label}</td>
        <td class="small">${s.mounted_agents.map((a) => a.name).join('、') || '—'}</td>
        <td class="small">${s.suggestions.join('；') || '—'}</td>
        ${hasBridge() && html`<td class="actions"><${OpenSkillButton} id=${s.id} /></td>`}
      </tr>`)}</tbody></table></div>`} />
    <div class="row">
      <input name="local-skill-name" value=${name} placeholder="新技能名称" onInput=${(e) => setName(e.currentTarget.value)} />
      <${ActionButton} testid="create-local-skill" action=${create}>新建本地技能<//>
      <${OpenStagingButton} />
    </div>
    <${Outcome} value=${outcome} testid="local-skill-result" />
    <h3>Agent 技能目录</h3>
    <div class="table-wrap"><table class="small" data-testid="skill-agents">
      <thead><tr><th>Agent</th><th>目录</th><th>技能数</th></tr></thead>
      <tbody>${agents.map((a) => html`<tr data-testid="skill-agent" data-id=${a.id}>
        <td>${a.name}</td><td><code>${a.skills_dir}</code>${!a.detected && html` <span class="muted">（未发现）</span>`}</td><td>${a.skills_count}</td>
      </tr>`)}</tbody></table></div>
  </section>`;
}

function ClientFolders({ version }) {
  const [state] = useLoad(() => invoke('store_get_client_paths', {}), [version]);
  const p = state.data;
  const rows = p ? [['暂存目录', p.staging_dir], ['Claude Code 技能', p.claude_skills], ['Codex 技能', p.codex_skills], ['Claude Code 插件', p.claude_plugins]] : [];
  return html`<section class="card" data-testid="client-paths">
    <h2>客户端目录</h2>
    <${ErrorLine} text=${state.error} />
    <table class="small"><tbody>${rows.map(([label, path]) => html`<tr><td>${label}</td><td><code>${path || '—'}</code></td></tr>`)}</tbody></table>
  </section>`;
}

function PluginPanel() {
  const [client, setClient] = useState('claude');
  const [state] = useLoad(() => invoke('store_get_plugin_panel', { client }), [client]);
  const panel = state.data;
  return html`<section class="card" data-testid="plugin-panel">
    <div class="row between"><h2>插件</h2>
      <div class="actions">${[['claude', 'Claude Code'], ['codex', 'Codex']].map(([k, t]) => html`<button
        class=${'chip' + (client === k ? ' active' : '')} data-testid=${'plugins-' + k} onClick=${() => setClient(k)}>${t}</button>`)}</div></div>
    <${ErrorLine} text=${state.error} />
    ${panel && html`<div data-testid="plugin-guide" data-client=${panel.guide.client}>
      <h3>${panel.guide.title}</h3>
      <p class="small">${panel.guide.summary}</p>
      <ol class="small">${panel.guide.commands.map((c) => html`<li><code>${c}</code></li>`)}</ol>
      <p class="small">技能目录 <code>${panel.guide.skills_path}</code>${panel.guide.plugins_path && html` · 插件目录 <code>${panel.guide.plugins_path}</code>`}</p>
      ${panel.guide.docs_url && html`<p class="small"><a href=${panel.guide.docs_url} target="_blank" rel="noopener noreferrer">官方文档</a></p>`}
      ${panel.guide.client === 'claude' && (panel.items.length === 0 ? html`<p class="muted small">没有已安装的插件</p>`
        : html`<table class="small" data-testid="plugins"><tbody>${panel.items.map((i) => html`<tr data-testid="plugin">
            <td>${i.name}</td><td>${i.source ?? '—'}</td><td><code>${i.path}</code></td></tr>`)}</tbody></table>`)}
    </div>`}
  </section>`;
}

function ProxyDialog({ settings, onSaved, onClose }) {
  const [prefix, setPrefix] = useState(settings.github_proxy_prefix);
  const [outcome, setOutcome] = useState(null);
  const [error, setError] = useState('');
  const test = async () => setOutcome(await outcomeOf(() => invoke('store_test_github_proxy', { prefix })));
  const save = async () => {
    setError('');
    try {
      const saved = await invoke('store_set_settings', { settings: { ...settings, github_proxy_prefix: prefix.trim() } });
      notify('已保存');
      onSaved(saved);
    } catch (err) {
      setError(err.message);
    }
  };
  return html`<div class="dialog-backdrop">
    <div class="card dialog form" role="dialog" aria-modal="true" aria-label="GitHub 代理" data-testid="proxy-dialog">
      <h2>GitHub 代理</h2>
      <p class="muted small">GitHub 仓库地址前加上这个前缀再拉取，留空表示直连。</p>
      <${Field} label="前缀"><input name="proxy-prefix" value=${prefix} placeholder="https://proxy.example/" onInput=${(e) => setPrefix(e.currentTarget.value)} /><//>
      <${Outcome} value=${outcome} testid="proxy-test-result" />
      <${ErrorLine} text=${error} />
      <div class="row">
        <${ActionButton} testid="test-proxy" action=${test}>测试<//>
        <${ActionButton} kind="primary" testid="save-proxy" action=${save}>保存<//>
        <button class="btn" onClick=${onClose}>关闭</button>
      </div>
    </div>
  </div>`;
}

function SettingsSection() {
  const [state, reload] = useLoad(() => invoke('store_get_settings', {}));
  const [editor, setEditor] = useState('');
  const [dialog, setDialog] = useState(false);
  const [error, setError] = useState('');
  const settings = state.data;
  useEffect(() => {
    if (settings) setEditor(settings.editor_command);
  }, [settings]);
  const saveEditor = async () => {
    setError('');
    try {
      await invoke('store_set_settings', { settings: { ...settings, editor_command: editor } });
      notify('已保存');
      await reload();
    } catch (err) {
      setError(err.message);
    }
  };
  return html`<section class="card form" data-testid="store-settings">
    <h2>商店设置</h2>
    <${ErrorLine} text=${state.error || error} />
    ${settings && html`
      <${Field} label="编辑器命令"><input name="editor-command" value=${editor} placeholder="code" onInput=${(e) => setEditor(e.currentTarget.value)} /><//>
      <p class="small">GitHub 代理：<code data-testid="proxy-prefix">${settings.github_proxy_prefix || '（直连）'}</code></p>
      <div class="row">
        <${ActionButton} kind="primary" testid="save-store-settings" action=${saveEditor}>保存<//>
        <button class="btn" data-testid="open-proxy" onClick=${() => setDialog(true)}>GitHub 代理…</button>
      </div>
      ${dialog && html`<${ProxyDialog} settings=${settings} onClose=${() => setDialog(false)}
        onSaved=${async () => { setDialog(false); await reload(); }} />`}`}
  </section>`;
}

export function StorePage() {
  const [repos] = useLoad(() => invoke('store_list_repos', {}));
  const [listed, setListed] = useState(null);
  // Bumped after every change, so the lists that depend on the store load again.
  const [version, setVersion] = useState(0);
  const changed = async () => setVersion((v) => v + 1);
  const repoState = listed ? { data: listed, loading: false, error: null } : repos;
  return html`<div class="page store">
    <${ErrorLine} text=${repos.error} />
    <${ReposSection} repos=${repoState} setRepos=${setListed} onChanged=${changed} />
    <${CatalogSection} version=${version} onChanged=${changed} />
    <${GitInstall} onChanged=${changed} />
    <${LocalSection} version=${version} onChanged=${changed} />
    <${ClientFolders} version=${version} />
    <${PluginPanel} />
    <${SettingsSection} />
  </div>`;
}
