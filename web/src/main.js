// The application shell: the login form, the side navigation with its hash routes, the error
// banner and the page shown.
import './locale_guard.js';
import 'uplot/dist/uPlot.min.css';
import './style.css';
import './desktop.css';
import { render } from 'preact';
import { useState, useEffect } from 'preact/hooks';
import { html, setBanner } from './ui.js';
import { hasBridge, listen, login, token, setSignedOutHandler } from './api.js';
import { OverviewPage } from './pages/overview.js';
import { ProvidersPage } from './pages/providers.js';
import { ModelsPage } from './pages/models.js';
import { FreeRoutesPage } from './pages/free_routes.js';
import { SettingsPage } from './pages/settings.js';
import { StrategyBoxesPage } from './pages/strategy_boxes.js';
import { RequestRulesPage } from './pages/request_rules.js';
import { KeyPoolsPage } from './pages/key_pools.js';
import { ClientKeysPage } from './pages/client_keys.js';
import { WorkspaceRulesPage } from './pages/workspace_rules.js';
import { TakeoverPage } from './pages/takeover.js';
import { StorePage } from './pages/store.js';
import { AgentPage } from './pages/agent.js';
import { AgentChatPage } from './pages/agent_chat.js';
import { QuickChatPage } from './pages/quick_chat.js';
import { UpdatesPage } from './pages/updates.js';
import { MascotPage } from './pages/mascot.js';

const routes = [
  { path: 'overview', label: '总览', page: OverviewPage },
  { path: 'providers', label: '服务商', page: ProvidersPage },
  { path: 'models', label: '模型', page: ModelsPage },
  { path: 'free-routes', label: '免费路线', page: FreeRoutesPage },
  { path: 'strategy-boxes', label: '策略盒子', page: StrategyBoxesPage },
  { path: 'request-rules', label: '请求改写', page: RequestRulesPage },
  { path: 'key-pools', label: 'API Key 池', page: KeyPoolsPage },
  { path: 'client-keys', label: '客户端密钥', page: ClientKeysPage },
  { path: 'workspace-rules', label: '全局规则', page: WorkspaceRulesPage },
  { path: 'takeover', label: '客户端接管', page: TakeoverPage },
  { path: 'store', label: '技能商店', page: StorePage },
  { path: 'agent', label: '波米', page: AgentPage },
  { path: 'settings', label: '设置', page: SettingsPage },
];

// With the desktop bridge: the views only the desktop windows offer, in a group of their own
// (波米 moves there, its chat in place of the browser's notice).
const desktopRoutes = [
  { path: 'agent', label: '波米', page: AgentChatPage },
  { path: 'quick-chat', label: '快速对话', page: QuickChatPage },
  { path: 'mascot', label: '桌面宠物', page: MascotPage },
  { path: 'updates', label: '更新', page: UpdatesPage },
];
if (hasBridge()) {
  const at = routes.findIndex((r) => r.path === 'agent');
  if (at >= 0) routes.splice(at, 1);
  for (const r of desktopRoutes) routes.push({ ...r, desktop: true });
}

// "vorn://navigate-settings" names a view (a few other names of them are understood); an
// unknown name opens 设置.
const viewAliases = { pet: 'mascot', overlay: 'mascot', update: 'updates', desktop: 'settings', me: 'agent' };
function navigateTo(name) {
  const given = typeof name === 'string' ? name.trim().toLowerCase() : '';
  const wanted = viewAliases[given] ?? given;
  const route = routes.find((r) => r.path === wanted) ?? routes.find((r) => r.path === 'settings');
  window.location.hash = '#/' + route.path;
}

function currentRoute() {
  const name = window.location.hash.replace(/^#\/?/, '');
  return routes.find((r) => r.path === name) ?? routes[0];
}

const REFUSED = '密钥无效，请检查配置文件中的 gateway_client_api_key';

function LoginForm({ onDone }) {
  const [key, setKey] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (e) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    setError('');
    try {
      if (await login(key)) onDone();
      else setError(REFUSED);
    } catch (err) {
      setError(err.message);
    } finally {
      setBusy(false);
    }
  };
  return html`<div class="login-wrap">
    <form class="card login" onSubmit=${submit}>
      <h1>VORN 网关</h1>
      <p class="muted">请输入网关密钥（配置文件中的 gateway_client_api_key）登录</p>
      <label class="field"><span>网关密钥</span>
        <input type="password" name="key" autocomplete="current-password" value=${key}
          onInput=${(e) => setKey(e.currentTarget.value)} autofocus /></label>
      ${error && html`<p class="error-line" role="alert">${error}</p>`}
      <button class=${'btn primary' + (busy ? ' pending' : '')} type="submit" disabled=${busy}>${busy ? '登录中…' : '登录'}</button>
    </form>
  </div>`;
}

function Banner({ error, notice, onClose }) {
  if (!error && !notice) return null;
  return html`<div class=${'banner ' + (error ? 'error' : 'notice')} role=${error ? 'alert' : 'status'}>
    <span class="banner-text">${error || notice}</span>
    <button class="btn small" onClick=${onClose} aria-label="关闭">×</button>
  </div>`;
}

function App() {
  const navLink = (r) =>
    html`<a href=${'#/' + r.path} class=${r === route ? 'active' : ''} aria-current=${r === route ? 'page' : null}>${r.label}</a>`;
  const [signedIn, setSignedIn] = useState(hasBridge() || !!token());
  const [route, setRoute] = useState(currentRoute());
  const [error, setError] = useState('');
  const [notice, setNotice] = useState('');

  useEffect(() => {
    setSignedOutHandler(() => {
      setError('');
      setSignedIn(false);
    });
    setBanner(
      (text) => {
        setNotice('');
        setError(text);
      },
      (text) => {
        setError('');
        setNotice(text);
        setTimeout(() => setNotice((n) => (n === text ? '' : n)), 3000);
      },
    );
    const onHash = () => {
      setRoute(currentRoute());
      setError('');
    };
    window.addEventListener('hashchange', onHash);
    const unlisten = listen('vorn://navigate-settings', navigateTo);
    return () => {
      window.removeEventListener('hashchange', onHash);
      unlisten();
    };
  }, []);

  if (!signedIn) return html`<${LoginForm} onDone=${() => setSignedIn(true)} />`;
  const Page = route.page;
  return html`<div class="shell">
    <nav class=${'side' + (hasBridge() ? ' desktop' : '')}>
      <div class="brand">VORN</div>
      ${routes.filter((r) => !r.desktop).map(navLink)}
      ${hasBridge() && html`<div class="side-group">桌面</div>${routes.filter((r) => r.desktop).map(navLink)}`}
    </nav>
    <main class="content">
      <${Banner} error=${error} notice=${notice} onClose=${() => { setError(''); setNotice(''); }} />
      <h1 class="page-title">${route.label}</h1>
      <${Page} key=${route.path} />
    </main>
  </div>`;
}

render(html`<${App} />`, document.getElementById('root'));
