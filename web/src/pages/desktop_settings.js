// 桌面设置 (a card of 设置 in the desktop window): the web interface and its port, closing to
// the tray, what quitting does, the gateway's and the program's autostart, and the
// configuration folder. The card follows "vorn://status-changed".
import { useState, useEffect } from 'preact/hooks';
import { html, ErrorLine, reportError, useDesktopEvent } from '../ui.js';
import { invoke } from '../api.js';

const QUIT_CHOICES = [
  ['exit_only', '保留网关运行'],
  ['stop_gateway', '停止网关'],
  ['stop_all', '停止网关并恢复客户端配置'],
];

// The addresses the web interface answers on, as the command gives them: whole URLs, the
// loopback one first, then one per LAN address when LAN access is on.
function webAddresses(view) {
  if (!view?.enabled) return [];
  return (view.lan_addresses ?? []).filter((a) => typeof a === 'string' && a !== '');
}

function WebUiRow({ view, onView }) {
  const [enabled, setEnabled] = useState(!!view.enabled);
  const [port, setPort] = useState(String(view.port || ''));
  const [state, setState] = useState('');
  useEffect(() => {
    setEnabled(!!view.enabled);
    setPort(String(view.port || ''));
  }, [view.enabled, view.port]);
  const [busy, setBusy] = useState(false);
  // The button stays focusable while the command runs, so the keyboard keeps its place.
  const apply = async () => {
    if (busy) return;
    const n = Number(port);
    if (!Number.isInteger(n) || n < 1 || n > 65535) {
      reportError(new Error('端口必须是 1 到 65535 的整数'));
      return;
    }
    setBusy(true);
    setState('');
    try {
      const next = await invoke('set_webui_settings', { input: { enabled, port: n } });
      onView(next);
      setState(next.enabled ? `网页界面已在端口 ${next.port} 开启` : '网页界面已关闭');
    } catch (err) {
      reportError(err);
    } finally {
      setBusy(false);
    }
  };
  return html`<div class="row">
    <label class="switch"><input type="checkbox" name="webui_enabled" checked=${enabled}
      onChange=${(e) => setEnabled(e.currentTarget.checked)} /><span>网页界面</span></label>
    <label class="field inline"><span>端口</span><input name="webui_port" inputmode="numeric" size="6" value=${port}
      onInput=${(e) => setPort(e.currentTarget.value)} /></label>
    <button class="btn" aria-busy=${busy} onClick=${apply}>${busy ? '应用中…' : '应用'}</button>
    <span class="small muted" data-testid="webui-state">${state}</span>
  </div>`;
}

export function DesktopSettingsCard() {
  const [config, setConfig] = useState(null);
  const [web, setWeb] = useState(null);
  const [error, setError] = useState('');
  const load = async () => {
    try {
      const [c, w] = await Promise.all([invoke('get_config', {}), invoke('get_webui_settings', {})]);
      setConfig(c);
      setWeb(w);
      setError('');
    } catch (err) {
      setError(err.message);
    }
  };
  useEffect(() => {
    load();
  }, []);
  useDesktopEvent('vorn://status-changed', () => load());

  // One switch: the command, then the stored configuration read back.
  const change = async (cmd, args) => {
    try {
      await invoke(cmd, args);
    } catch (err) {
      reportError(err);
    }
    await load();
  };

  if (!config || !web) return html`<section class="card"><h2>桌面设置</h2><${ErrorLine} text=${error} /></section>`;
  const addresses = webAddresses(web);
  return html`<section class="card" data-testid="desktop-settings">
    <h2>桌面设置</h2>
    <${ErrorLine} text=${error} />
    <${WebUiRow} view=${web} onView=${setWeb} />
    <div class="row">
      <label class="switch"><input type="checkbox" name="close_to_tray" checked=${!!config.close_to_tray}
        onChange=${(e) => change('set_close_to_tray', { enabled: e.currentTarget.checked })} /><span>关闭窗口时留在托盘</span></label>
    </div>
    <div class="row"><span class="muted">退出程序时</span>
      ${QUIT_CHOICES.map(
        ([value, label]) => html`<button class=${'chip' + (config.quit_behavior === value ? ' active' : '')}
          aria-pressed=${config.quit_behavior === value} onClick=${() => change('set_quit_behavior', { behavior: value })}>${label}</button>`,
      )}
    </div>
    <div class="row">
      <label class="switch"><input type="checkbox" name="autostart_gateway" checked=${!!config.autostart_gateway}
        onChange=${(e) => change('set_autostart_gateway', { enabled: e.currentTarget.checked })} /><span>程序启动时启动网关</span></label>
      <label class="switch"><input type="checkbox" name="autostart" checked=${!!config.autostart}
        onChange=${(e) => change('set_autostart', { enabled: e.currentTarget.checked })} /><span>登录系统时启动程序</span></label>
    </div>
    <div class="row">
      <button class="btn" onClick=${() => invoke('open_config_dir', {}).catch(reportError)}>打开配置文件夹</button>
    </div>
    ${addresses.length > 0 && html`<div class="row" data-testid="webui-addresses"><span class="muted">网页界面地址</span>
      ${addresses.map((a) => html`<a href=${a} target="_blank" rel="noopener noreferrer">${a}</a>`)}</div>`}
  </section>`;
}
