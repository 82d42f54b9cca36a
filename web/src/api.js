// The one way the pages reach the commands: the desktop bridge when the desktop program
// injected it, else POST /api/invoke with the token this tab signed in with.
const TOKEN_KEY = 'vorn.webui.token';
const NOT_RUNNING = 'gateway_not_running:';

let onSignedOut = () => {};

export function setSignedOutHandler(fn) {
  onSignedOut = fn;
}

export function hasBridge() {
  return typeof window.vornDesktop === 'object' && window.vornDesktop !== null && typeof window.vornDesktop.invoke === 'function';
}

export function token() {
  try {
    return sessionStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

function setToken(value) {
  try {
    if (value) sessionStorage.setItem(TOKEN_KEY, value);
    else sessionStorage.removeItem(TOKEN_KEY);
  } catch {}
}

export class SignedOut extends Error {
  constructor() {
    super('登录已失效，请重新登录');
    this.signedOut = true;
  }
}

// The server's error text as the user reads it.
export function errorText(text) {
  const s = String(text ?? '');
  return s.startsWith(NOT_RUNNING) ? s.slice(NOT_RUNNING.length).trim() : s;
}

// A command's `{"Ok": v}` / `{"Err": text}` outcome as v, or a thrown text.
function unwrap(data) {
  if (data && typeof data === 'object' && !Array.isArray(data)) {
    const keys = Object.keys(data);
    if (keys.length === 1 && keys[0] === 'Ok') return data.Ok;
    if (keys.length === 1 && keys[0] === 'Err') throw new Error(errorText(data.Err));
  }
  return data;
}

// A peer locked out after too many failed logins is told how long it waits (Retry-After, in
// seconds): seconds under a minute, else whole minutes rounded up.
function lockedText(retryAfter) {
  const seconds = /^\d+$/.test(String(retryAfter ?? '').trim()) ? Number(retryAfter) : NaN;
  if (!Number.isFinite(seconds) || seconds <= 0) return '登录失败次数过多，请稍后再试';
  const wait = seconds < 60 ? `${seconds} 秒` : `${Math.ceil(seconds / 60)} 分钟`;
  return `登录失败次数过多，请 ${wait}后再试`;
}

export async function login(key) {
  const res = await fetch('/api/login', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ key }),
  });
  if (res.status === 401) return false;
  if (res.status === 429) throw new Error(lockedText(res.headers.get('retry-after')));
  if (!res.ok) throw new Error(`登录失败（HTTP ${res.status}）`);
  const body = await res.json();
  setToken(body.token);
  return true;
}

export function logout() {
  setToken(null);
}

export async function invoke(cmd, args = {}) {
  if (hasBridge()) {
    try {
      return unwrap(await window.vornDesktop.invoke(cmd, args));
    } catch (err) {
      throw new Error(errorText(err && err.message ? err.message : err));
    }
  }
  const t = token();
  if (!t) {
    onSignedOut();
    throw new SignedOut();
  }
  const res = await fetch('/api/invoke', {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${t}` },
    body: JSON.stringify({ cmd, args }),
  });
  if (res.status === 401) {
    setToken(null);
    onSignedOut();
    throw new SignedOut();
  }
  let body;
  try {
    body = await res.json();
  } catch {
    throw new Error(`HTTP ${res.status}`);
  }
  if (!body.ok) throw new Error(errorText(body.error ?? `HTTP ${res.status}`));
  return unwrap(body.data);
}

// Follows a desktop event ("vorn://…"); the handler gets the payload. Without the bridge there
// are no events. The unlisten function may be called before the bridge's own one arrives.
export function listen(event, handler) {
  if (!hasBridge() || typeof window.vornDesktop.listen !== 'function') return () => {};
  let stop = null;
  let ended = false;
  Promise.resolve(window.vornDesktop.listen(event, (payload) => handler(payload)))
    .then((fn) => {
      if (ended) fn?.();
      else stop = fn;
    })
    .catch(() => {});
  return () => {
    ended = true;
    if (stop) stop();
  };
}

// The language the pages are written in, as the agent reads it.
export function pageLanguage() {
  return document.documentElement.lang || navigator.language || 'zh-CN';
}
