// 全局规则: the rules text injected into requests, the document habits, the injection template
// (its default from default_workspace_inject_template) and the webhook with a test button.
// The stored rules come from get_config; without it the form stays read-only, so a save never
// overwrites rules this page could not read.
import { useState, useEffect } from 'preact/hooks';
import { html, ActionButton, ErrorLine, Field, Switch, notify } from '../ui.js';
import { invoke } from '../api.js';

export function WorkspaceRulesPage() {
  const [rules, setRules] = useState(null);
  const [template, setTemplate] = useState('');
  const [fallback, setFallback] = useState('');
  const [error, setError] = useState('');
  const [result, setResult] = useState('');

  const load = async () => {
    try {
      const config = await invoke('get_config', {});
      const r = config.workspace_rules ?? {};
      setRules({ ...r, doc_habits: (r.doc_habits ?? []).map((d) => ({ ...d })) });
      setTemplate(r.inject_template ?? '');
      setError('');
    } catch (err) {
      if (!err.signedOut) setError(err.message);
    }
    try {
      setFallback(await invoke('default_workspace_inject_template', {}));
    } catch {}
  };
  useEffect(() => {
    load();
  }, []);

  const set = (k, v) => setRules({ ...rules, [k]: v });
  const setHabit = (i, k, v) => set('doc_habits', rules.doc_habits.map((d, j) => (j === i ? { ...d, [k]: v } : d)));
  const saveRules = async () => {
    await invoke('set_workspace_rules', { rules: { ...rules, inject_template: template } });
    notify('已保存');
  };
  const saveTemplate = async () => {
    await invoke('set_workspace_inject_template', { template });
    notify('已保存');
  };
  const testNotify = async () => {
    setResult('');
    try {
      setResult(String(await invoke('test_workspace_notify', {})));
    } catch (err) {
      setResult(err.message);
    }
  };

  if (!rules) return html`<div class="page workspace"><${ErrorLine} text=${error} />${error ? html`<p class="muted">读取不到已保存的规则，暂不能在此编辑（保存会覆盖原有规则）。</p>` : html`<p class="muted">加载中…</p>`}</div>`;
  return html`<div class="page workspace">
    <section class="card form" data-testid="workspace-rules">
      <div class="row"><${Switch} label="启用全局规则" checked=${rules.enabled} onChange=${(v) => set('enabled', v)} testid="rules-enabled" /></div>
      <${Field} label="规则"><textarea name="rules_text" rows="8" value=${rules.rules_text} onInput=${(e) => set('rules_text', e.currentTarget.value)}></textarea><//>
      <h3>文档习惯</h3>
      <div class="row"><${Switch} label="注入文档习惯" checked=${rules.docs_enabled} onChange=${(v) => set('docs_enabled', v)} /></div>
      ${rules.doc_habits.map((d, i) => html`<div class="row" data-testid="doc-habit">
        <${Switch} label="" checked=${d.enabled} onChange=${(v) => setHabit(i, 'enabled', v)} />
        <input name="habit-path" value=${d.path} placeholder="AGENTS.md" onInput=${(e) => setHabit(i, 'path', e.currentTarget.value)} />
        <input name="habit-note" class="grow" value=${d.note} placeholder="说明" onInput=${(e) => setHabit(i, 'note', e.currentTarget.value)} />
        <button class="btn small danger" onClick=${() => set('doc_habits', rules.doc_habits.filter((_, j) => j !== i))}>移除</button>
      </div>`)}
      <div class="row"><button class="btn" onClick=${() => set('doc_habits', [...rules.doc_habits, { enabled: true, path: '', note: '' }])}>添加文档习惯</button></div>
      <h3>Webhook 通知</h3>
      <div class="row"><${Switch} label="启用 Webhook 通知" checked=${rules.notify_enabled} onChange=${(v) => set('notify_enabled', v)} testid="notify-enabled" /></div>
      <${Field} label="Webhook 地址"><input name="notify_webhook" value=${rules.notify_webhook} onInput=${(e) => set('notify_webhook', e.currentTarget.value)} placeholder="https://…" /><//>
      <div class="row">
        <${ActionButton} kind="primary" action=${saveRules} testid="save-rules">保存规则<//>
        <${ActionButton} action=${testNotify} testid="test-notify">测试 Webhook<//>
      </div>
      ${result && html`<p class="result" data-testid="notify-result">${result}</p>`}
    </section>
    <section class="card form" data-testid="inject-template">
      <h2>注入文案</h2>
      <p class="muted small">留空使用默认文案；{docs} 处放入启用的文档习惯。</p>
      <${Field} label="模板"><textarea name="inject_template" rows="6" value=${template} placeholder=${fallback}
        onInput=${(e) => setTemplate(e.currentTarget.value)}></textarea><//>
      <div class="row">
        <${ActionButton} kind="primary" action=${saveTemplate} testid="save-template">保存文案<//>
        <button class="btn" data-testid="default-template" onClick=${() => setTemplate(fallback)}>填入默认文案</button>
      </div>
    </section>
  </div>`;
}
