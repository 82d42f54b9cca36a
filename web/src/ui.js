// Small shared pieces of the pages: htm bound to Preact, the error banner, buttons that stay
// pending while their command runs, masked text and copying.
import { h } from 'preact';
import { useState, useEffect, useCallback, useRef } from 'preact/hooks';
import { listen } from './api.js';
import htm from 'htm';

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

// Loads `fn()` on mount (and when `deps` change); `reload` runs it again.
export function useLoad(fn, deps = []) {
  const [state, setState] = useState({ data: null, error: null, loading: true });
  const reload = useCallback(async () => {
    try {
      const data = await fn();
      setState({ data, error: null, loading: false });
      return data;
    } catch (err) {
      if (!err.signedOut) setState((s) => ({ data: s.data, error: err.message, loading: false }));
      return null;
    }
  }, deps);
  useEffect(() => {
    reload();
  }, [reload]);
  return [state, reload];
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
