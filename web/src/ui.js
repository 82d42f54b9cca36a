// Small shared pieces of the pages: htm bound to Preact, the error banner, buttons that stay
// pending while their command runs, masked text and copying.
import { h } from 'preact';
import { useState, useEffect, useCallback, useRef } from 'preact/hooks';
import htm from 'htm';
import { invoke, listen } from './api.js';

export const html = htm.bind(h);

let showError = () => {};
let showNotice = () => {};
export function setBanner(error, notice) {
  showError = error;
  showNotice = notice;
}
export const reportError = (err) => {
  if (err && err.signedOut) return;
  showError(err && err.message ? err.message : String(err));
};
export const notify = (text) => showNotice(text);

// A button that runs `action` once at a time and is disabled meanwhile.
export function ActionButton({ action, children, kind = '', title, testid }) {
  const [busy, setBusy] = useState(false);
  const click = async () => {
    if (busy) return;
    setBusy(true);
    try {
      await action();
    } catch (err) {
      reportError(err);
    } finally {
      setBusy(false);
    }
  };
  return html`<button class=${'btn ' + kind + (busy ? ' pending' : '')} disabled=${busy} aria-busy=${busy}
    title=${title} data-testid=${testid} onClick=${click}>${busy ? '处理中…' : children}</button>`;
}

// Loads `fn()` on mount (and when `deps` change); `reload` runs it again. Only the latest
// load is shown: an older answer that arrives later (a search typed on) is dropped.
export function useLoad(fn, deps = []) {
  const [state, setState] = useState({ data: null, error: null, loading: true });
  const latest = useRef(0);
  const reload = useCallback(async () => {
    const mine = ++latest.current;
    try {
      const data = await fn();
      if (mine === latest.current) setState({ data, error: null, loading: false });
      return data;
    } catch (err) {
      if (!err.signedOut && mine === latest.current) setState((s) => ({ data: s.data, error: err.message, loading: false }));
      return null;
    }
  }, deps);
  useEffect(() => {
    reload();
  }, [reload]);
  return [state, reload];
}

// A list and the providers it refers to, loaded together, with the providers' names by id.
export function useListWithProviders(cmd) {
  const [state, reload] = useLoad(async () => {
    const [items, providers] = await Promise.all([invoke(cmd, {}), invoke('list_providers', {})]);
    return { items, providers };
  });
  const providers = state.data?.providers ?? [];
  const names = Object.fromEntries(providers.map((p) => [p.id, p.name]));
  return { state, reload, items: state.data?.items ?? [], providers, names };
}

// The record open in a page's editor (null: none) and the two ways it closes: `done` after a
// save reloads the list, `cancel` just closes.
export function useEditor(reload) {
  const [editing, setEditing] = useState(null);
  const done = async () => {
    setEditing(null);
    await reload();
  };
  return { editing, edit: setEditing, done, cancel: () => setEditing(null) };
}

// A loaded list: the loading line, the empty text (in a card of its own with `card`) or the
// items as `render` draws them.
export function Listing({ state, items, empty, card = false, render }) {
  if (state.loading) return html`<p class="muted">加载中…</p>`;
  if (items.length > 0) return render(items);
  const text = html`<p class="muted">${empty}</p>`;
  return card ? html`<section class="card">${text}</section>` : text;
}

// A delete button that asks once more before `action` runs.
export function ConfirmDelete({ action, testid, label = '删除', confirmLabel = '确认删除' }) {
  const [confirming, setConfirming] = useState(false);
  if (!confirming) return html`<button class="btn small danger" data-testid=${testid} onClick=${() => setConfirming(true)}>${label}</button>`;
  const run = async () => {
    await action();
    setConfirming(false);
  };
  return html`<${ActionButton} kind="small danger" testid="confirm-delete" action=${run}>${confirmLabel}<//>
    <button class="btn small" onClick=${() => setConfirming(false)}>取消</button>`;
}

// A form's save: `send()` runs the command; a refusal stays under the form as the server sent
// it, a success is announced and hands `send`'s answer to `onDone`.
export function useFormSave(send, onDone, doneText = '已保存') {
  const [error, setError] = useState('');
  const save = async () => {
    setError('');
    let answer;
    try {
      answer = await send();
    } catch (err) {
      if (!err.signedOut) setError(err.message);
      return;
    }
    if (doneText) notify(doneText);
    await onDone(answer);
  };
  return { error, save };
}

// The foot of a form: the refusal's text, the save button and cancel.
export function FormButtons({ error, save, onCancel, testid, label = '保存' }) {
  return html`<${ErrorLine} text=${error} />
    <div class="row">
      <${ActionButton} kind="primary" action=${save} testid=${testid}>${label}<//>
      <button class="btn" onClick=${onCancel}>取消</button>
    </div>`;
}

// What an action answered, shown beside it: {ok, text}; a refusal's text as the server sent it.
export function Outcome({ value, testid }) {
  if (!value) return null;
  return html`<p class=${'result ' + (value.ok ? 'ok-text' : 'bad-text')} role=${value.ok ? 'status' : 'alert'}
    data-testid=${testid}>${value.text}</p>`;
}

// Runs `fn` and gives its Outcome: `okText(value)` on success, the error text on failure.
export async function outcomeOf(fn, okText = (v) => String(v)) {
  try {
    const value = await fn();
    return { ok: true, text: okText(value), value };
  } catch (err) {
    if (err.signedOut) throw err;
    return { ok: false, text: err.message };
  }
}

export function ErrorLine({ text }) {
  return text ? html`<p class="error-line" role="alert">${text}</p>` : null;
}

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Outside a secure context the clipboard may be missing: select a hidden field instead.
    const area = document.createElement('textarea');
    area.value = text;
    document.body.appendChild(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
  notify('已复制');
}

// A key as the pages show it: the first and last four characters around "****" ("********"
// for eight characters or fewer), the form the server masks keys in.
export function maskKey(key) {
  const chars = Array.from(String(key ?? ''));
  if (chars.length === 0) return '';
  if (chars.length <= 8) return '********';
  return chars.slice(0, 4).join('') + '****' + chars.slice(-4).join('');
}

export function CopyButton({ text, label = '复制' }) {
  return html`<button class="btn small" onClick=${() => copyText(text)}>${label}</button>`;
}

export function Field({ label, children }) {
  return html`<label class="field"><span>${label}</span>${children}</label>`;
}

export function Switch({ checked, onChange, label, testid }) {
  return html`<label class="switch"><input type="checkbox" checked=${checked} data-testid=${testid}
    onChange=${(e) => onChange(e.currentTarget.checked)} /><span>${label}</span></label>`;
}

// An editable list of rows (a box's members, a pool's keys): a table with one row per item
// whose cells `columns` draw, a remove button on each row and an add button under the table.
// Each column is { label, cell(row, change, index) }; `change(fields)` merges into that row.
// `blank(rows)` is the row the add button appends; the whole new list goes to `onChange`.
export function RowsEditor({ rows, onChange, columns, blank, empty, addLabel, canAdd = true, testid, rowTestid, addTestid }) {
  const change = (i) => (fields) => onChange(rows.map((r, j) => (j === i ? { ...r, ...fields } : r)));
  const remove = (i) => onChange(rows.filter((_, j) => j !== i));
  return html`${rows.length === 0
      ? html`<p class="muted">${empty}</p>`
      : html`<div class="table-wrap"><table class="rows-editor" data-testid=${testid}>
          <thead><tr>${columns.map((c) => html`<th>${c.label}</th>`)}<th></th></tr></thead>
          <tbody>${rows.map((r, i) => html`<tr data-testid=${rowTestid}>
            ${columns.map((c) => html`<td>${c.cell(r, change(i), i)}</td>`)}
            <td class="actions"><button class="btn small danger" onClick=${() => remove(i)}>移除</button></td>
          </tr>`)}</tbody></table></div>`}
    <div class="row"><button class="btn" data-testid=${addTestid} disabled=${!canAdd}
      onClick=${() => onChange([...rows, blank(rows)])}>${addLabel}</button></div>`;
}

// Lines of a textarea as a list (blank lines dropped), and back.
export const linesOf = (text) => String(text ?? '').split('\n').map((l) => l.trim()).filter((l) => l !== '');
export const textOf = (list) => (list ?? []).join('\n');

export function formatTime(text) {
  if (!text) return '—';
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? String(text) : d.toLocaleString('zh-CN', { hour12: false });
}

// Follows a desktop event while the component is shown; `handler` may change between renders.
export function useDesktopEvent(event, handler) {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => listen(event, (payload) => ref.current(payload)), [event]);
}
