// 波米 in the desktop window: the conversation of the open working place with the commands the
// agent ran, its live progress, the command waiting for a go-ahead, and the place controls.
// Replies, steps and outputs are shown as text only.
import { useState, useEffect, useRef } from 'preact/hooks';
import { html, ActionButton, ErrorLine, reportError, useDesktopEvent } from '../ui.js';
import { invoke, pageLanguage } from '../api.js';

const CONFIG_PLACE = '\u0000config';

function placeValue(status) {
  return status.mode === 'config' ? CONFIG_PLACE : status.project;
}

function StepView({ step, running }) {
  const code = step.exit_code;
  const state = running ? '运行中…' : step.timed_out ? '已超时' : code === null || code === undefined ? '已结束' : `退出码 ${code}`;
  return html`<div class="me-step" data-testid="me-step">
    <div class="me-step-head"><code>$ ${step.command}</code><span class=${'small ' + (code === 0 || running ? 'muted' : 'bad-text')}>${state}</span></div>
    ${step.note && html`<div class="small muted">${step.note}</div>`}
    ${step.output && html`<pre class="me-output">${step.output}</pre>`}
    ${step.truncated && html`<div class="small muted">（输出过长，已截断）</div>`}
  </div>`;
}

function MessageView({ message }) {
  const mine = message.role === 'user';
  return html`<div class=${'me-msg ' + (mine ? 'mine' : 'theirs')} data-testid="me-message">
    <div class="small muted">${mine ? '我' : '波米'}</div>
    ${(message.images ?? []).map(
      (img) => html`<img class="me-image" alt="图片" src=${`data:${img.media_type};base64,${img.data}`} />`,
    )}
    ${message.content && html`<div class="me-text">${message.content}</div>`}
    ${(message.steps ?? []).map((s) => html`<${StepView} step=${s} />`)}
  </div>`;
}

// What the step events of the running turn told so far.
function LiveView({ live }) {
  return html`<div class="me-msg theirs live" data-testid="me-live">
    <div class="small muted">波米 · ${live.thinking || '处理中…'}</div>
    ${live.delta && html`<div class="me-text">${live.delta}</div>`}
    ${live.steps.map((s) => html`<${StepView} step=${s} running=${s.running} />`)}
  </div>`;
}

function applyStep(live, e) {
  const next = { ...live, steps: live.steps.slice() };
  if (e.kind === 'thinking') next.thinking = e.text;
  else if (e.kind === 'delta') next.delta = e.text;
  else if (e.kind === 'running') {
    next.steps.push({ command: e.command, output: '', exit_code: null, note: e.text, running: true });
    next.delta = '';
  } else if (e.kind === 'ran') {
    let at = next.steps.length - 1;
    while (at >= 0 && !(next.steps[at].running && next.steps[at].command === e.command)) at--;
    const done = { command: e.command, output: e.output, exit_code: e.exit_code, timed_out: e.timed_out, note: e.text, running: false };
    if (at >= 0) next.steps[at] = done;
    else next.steps.push(done);
  }
  return next;
}

const emptyLive = () => ({ thinking: '', delta: '', steps: [] });

function PlaceBar({ status, busy, onStatus }) {
  const [name, setName] = useState('');
  const lang = pageLanguage();
  const switchPlace = async (value) => {
    const args = value === CONFIG_PLACE ? { mode: 'config', project: null, lang } : { mode: 'project', project: value, lang };
    onStatus(await invoke('me_set_place', args));
  };
  const create = async () => {
    if (!name.trim()) throw new Error('请填写项目名称');
    onStatus(await invoke('me_create_project', { name: name.trim(), lang }));
    setName('');
  };
  return html`<section class="card me-place">
    <div class="row">
      <label class="field inline"><span>工作位置</span>
        <select name="me_place" disabled=${busy} value=${placeValue(status)}
          onChange=${(e) => switchPlace(e.currentTarget.value).catch(reportError)}>
          ${status.projects.map((p) => html`<option value=${p}>项目：${p}</option>`)}
          <option value=${CONFIG_PLACE}>配置文件夹</option>
        </select></label>
      <input name="me_new_project" size="12" placeholder="新项目名称" value=${name} disabled=${busy}
        onInput=${(e) => setName(e.currentTarget.value)} />
      <${ActionButton} kind="small" action=${create}>新建项目<//>
      <${ActionButton} kind="small" action=${() => invoke('me_open_dir', {})}>打开文件夹<//>
      <${ActionButton} kind="small" action=${async () => onStatus(await invoke('me_truncate_last_turn', {}))}>撤销上一轮<//>
      <${ActionButton} kind="small" action=${async () => onStatus(await invoke('me_clear', {}))}>清空对话<//>
    </div>
    <div class="small muted" data-testid="me-work-dir">${status.work_dir}</div>
  </section>`;
}

export function AgentChatPage() {
  const [status, setStatus] = useState(null);
  const [error, setError] = useState('');
  const [text, setText] = useState('');
  const [running, setRunning] = useState(false);
  const [live, setLive] = useState(emptyLive());
  const list = useRef(null);
  const box = useRef(null);

  useEffect(() => {
    invoke('me_status', {}).then(setStatus, (err) => setError(err.message));
  }, []);
  useDesktopEvent('vorn://me-step', (e) => {
    if (e && typeof e === 'object') setLive((l) => applyStep(l, e));
  });
  const loaded = status !== null;
  useEffect(() => {
    if (loaded) box.current?.focus();
  }, [loaded]);
  useEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [status, live]);

  // A send, a go-ahead or a dismissal: the turn's answer is the new status.
  const turn = async (cmd, args) => {
    if (running) return;
    setRunning(true);
    setLive(emptyLive());
    try {
      setStatus(await invoke(cmd, args));
    } catch (err) {
      reportError(err);
      invoke('me_status', {}).then(setStatus, () => {});
    } finally {
      setRunning(false);
      setLive(emptyLive());
      box.current?.focus();
    }
  };
  const lang = pageLanguage();
  const send = () => {
    const message = text.trim();
    if (!message || running) return;
    setText('');
    turn('me_send', { message, images: null, lang, autoWrite: null, authMode: 'ask' });
  };
  const onKey = (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      send();
    }
  };

  if (!status) return html`<${ErrorLine} text=${error} />${!error && html`<p class="muted">加载中…</p>`}`;
  const pending = status.pending;
  return html`<div class="page me-chat">
    <${PlaceBar} status=${status} busy=${running} onStatus=${setStatus} />
    <section class="card me-list" ref=${list} data-testid="me-list">
      ${status.messages.length === 0 && !running && html`<p class="muted">和波米说点什么：它会在工作文件夹里执行命令、读写文件，写入前先征求你的同意。</p>`}
      ${status.messages.map((m) => html`<${MessageView} key=${m.id} message=${m} />`)}
      ${running && html`<${LiveView} live=${live} />`}
    </section>
    ${pending && !running && html`<section class="card me-pending" data-testid="me-pending">
      <h2>等待确认的命令</h2>
      ${pending.prose && html`<div class="me-text">${pending.prose}</div>`}
      <pre class="me-output">${pending.command}</pre>
      <div class="row">
        <button class="btn primary" onClick=${() => turn('me_confirm', { lang, autoWrite: null, authMode: 'ask' })}>执行</button>
        <button class="btn" onClick=${() => turn('me_dismiss', { lang })}>取消</button>
      </div>
    </section>`}
    <section class="card me-input">
      <textarea name="me_message" rows="2" ref=${box} autofocus value=${text} placeholder="输入消息，Enter 发送，Shift+Enter 换行"
        onInput=${(e) => setText(e.currentTarget.value)} onKeyDown=${onKey}></textarea>
      <div class="row">
        <button class="btn" disabled=${running || !text.trim()} onClick=${send}>发送</button>
        ${running && html`<button class="btn danger" onClick=${() => invoke('me_stop', {}).catch(reportError)}>停止</button>`}
      </div>
    </section>
  </div>`;
}
