// 设置: the gateway settings, failover, log retention, the access card, presets, the log
// viewer and clearing the cache.
import { useState } from 'preact/hooks';
import { html, ActionButton, CopyButton, ErrorLine, Field, Switch, maskKey, useLoad, notify, reportError } from '../ui.js';
import { hasBridge, invoke } from '../api.js';
import { DesktopSettingsCard } from './desktop_settings.js';

// The page form: `get_config` where the build has it, else what `get_status` tells.
async function loadConfig() {
  try {
    const config = await invoke('get_config', {});
    const masked = pick(config, 'gateway_client_api_key_masked', 'gatewayClientApiKeyMasked') ?? '';
    return { config, full: true, masked };
  } catch (err) {
    if (err.signedOut) throw err;
    const s = await invoke('get_status', {});
    return {
      full: false,
      config: {
        port: s.preferred_port || s.listen_port,
        allow_lan_access: s.allow_lan_access,
        anthropic_access_mode: s.anthropic_access_mode,
      },
      masked: s.gateway_client_api_key_masked,
    };
  }
}

function pick(obj, ...keys) {
  for (const k of keys) if (obj && obj[k] !== undefined) return obj[k];
  return undefined;
}

// Every member of the settings record, null where the form leaves it as it is.
const SETTINGS_KEYS = [
  'portFallbackEnabled', 'gatewayWatchdogEnabled', 'allowLanAccess', 'port', 'portFallbackPorts',
  'gatewayClientApiKey', 'anthropicAccessMode', 'freeModelsFetchAndTest', 'customModelsFetchAndTest',
  'upstreamRetryBudgetMs', 'upstreamRetrySingleMs', 'experimentalFreeDisclaimerAccepted',
  'experimentalFreeIdleProbeEnabled', 'experimentalFreeIdleProbeIntervalSecs', 'experimentalFreeAutoRotate',
];

function settingsInput(changes) {
  const input = {};
  for (const k of SETTINGS_KEYS) input[k] = changes[k] ?? null;
  return input;
}

function GatewaySettings({ config, masked, reload }) {
  const [port, setPort] = useState(String(pick(config, 'port') ?? ''));
  // The key is never shown: an empty field keeps it, a new text replaces it.
  const [key, setKey] = useState('');
  const [lan, setLan] = useState(!!pick(config, 'allow_lan_access', 'allowLanAccess'));
  const [mode, setMode] = useState(pick(config, 'anthropic_access_mode', 'anthropicAccessMode') ?? 'auto');
  const save = async () => {
    const portNumber = Number(port);
    if (!Number.isInteger(portNumber) || portNumber < 0 || portNumber > 65535) throw new Error('端口必须是 0 到 65535 的整数');
    const newKey = key.trim();
    await invoke('update_gateway_settings', {
      input: settingsInput({ port: portNumber, gatewayClientApiKey: newKey === '' ? null : newKey, allowLanAccess: lan, anthropicAccessMode: mode }),
    });
    setKey('');
    notify('设置已保存');
    await reload();
  };
  return html`<section class="card">
    <h2>网关</h2>
    <div class="grid2">
      <${Field} label="端口"><input name="port" inputmode="numeric" value=${port} onInput=${(e) => setPort(e.currentTarget.value)} /><//>
      <${Field} label="网关密钥"><input name="gateway_key" value=${key} autocomplete="off"
        placeholder=${masked ? `${masked}（留空则不修改）` : '留空则不修改'} onInput=${(e) => setKey(e.currentTarget.value)} /><//>
      <${Field} label="Anthropic 接入方式"><select name="anthropic_mode" value=${mode} onChange=${(e) => setMode(e.currentTarget.value)}>
        <option value="auto">自动</option><option value="native">原生</option><option value="openai">经 OpenAI 转换</option></select><//>
    </div>
    <div class="row"><${Switch} label="允许局域网访问" checked=${lan} onChange=${setLan} /></div>
    <div class="row"><${ActionButton} kind="primary" action=${save} testid="save-gateway-settings">保存<//></div>
  </section>`;
}

function Failover({ config, known, reload }) {
  // While a change is on its way the switch shows it: a redraw in between (a notice, say)
  // would otherwise put back the stored state until the configuration has been reloaded.
  const [saving, setSaving] = useState(null);
  const stored = !!pick(config, 'failover_enabled', 'failoverEnabled');
  const enabled = saving ?? stored;
  const change = async (value) => {
    setSaving(value);
    try {
      await invoke('set_failover', { enabled: value });
      notify(value ? '已开启故障转移' : '已关闭故障转移');
      await reload();
    } finally {
      setSaving(null);
    }
  };
  return html`<section class="card">
    <h2>故障转移与日志</h2>
    <div class="row">
      ${known
        ? html`<label class="switch"><input type="checkbox" data-testid="failover" checked=${enabled}
            onChange=${(e) => change(e.currentTarget.checked).catch(reportError)} /><span>服务商故障时自动切换</span></label>`
        : html`<${ActionButton} action=${() => change(true)} testid="failover-on">开启故障转移<//>
               <${ActionButton} action=${() => change(false)}>关闭故障转移<//>`}
    </div>
    <${Retention} />
  </section>`;
}

function Retention() {
  const [state, reload] = useLoad(() => invoke('get_maintenance_settings', {}));
  const [days, setDays] = useState('');
  const current = pick(state.data, 'log_retention_days', 'logRetentionDays');
  const save = async () => {
    const n = Number(days === '' ? current : days);
    if (!Number.isInteger(n) || n < 0) throw new Error('保留天数必须是非负整数');
    await invoke('set_maintenance_settings', { input: { log_retention_days: n } });
    setDays('');
    notify('日志保留天数已保存');
    await reload();
  };
  return html`<div class="row">
    <${Field} label="日志保留天数（最多 90）"><input name="retention" inputmode="numeric" data-testid="retention"
      value=${days === '' ? current ?? '' : days} onInput=${(e) => setDays(e.currentTarget.value)} /><//>
    <${ActionButton} action=${save} testid="save-retention">保存<//>
    <${ErrorLine} text=${state.error} />
  </div>`;
}

// What the command gave as text, or '' (a list member that is not a text is not shown).
const text = (v) => (typeof v === 'string' ? v : '');
const anthropicBase = (openaiBase) => openaiBase.replace(/\/v1\/?$/, '');

// A line of the access card: its label, the value and a copy button for it.
function Fact({ label, value, copy = value, testid }) {
  if (!value) return null;
  return html`<dt>${label}</dt><dd data-testid=${testid}><code>${value}</code> ${copy && html`<${CopyButton} text=${copy} />`}</dd>`;
}

// 本机访问: the addresses clients on this machine (or, with LAN access on, the preferred LAN
// address) use, and the model ids they may ask for.
function LocalAccess({ info }) {
  const entries = Array.isArray(info.entries) ? info.entries : [];
  const bases = [...new Set(entries.map((e) => text(e?.baseUrl)).filter((b) => b !== ''))];
  const host = text(info.host);
  const listen = host && info.port ? `http://${host.includes(':') ? `[${host}]` : host}:${info.port}` : '';
  return html`<dl class="facts" data-testid="local-access">
      <${Fact} label="监听地址" value=${listen} copy="" testid="listen-address" />
      ${bases.map((b) => html`<${Fact} label="OpenAI Base URL" value=${b} testid="openai-base" />
        <${Fact} label="Anthropic Base URL" value=${anthropicBase(b)} testid="anthropic-base" />`)}
      <${Fact} label="模型列表" value=${text(info.modelsUrl)} testid="models-url" />
    </dl>
    ${entries.length > 0 && html`<div class="table-wrap"><table data-testid="access-models">
      <thead><tr><th>名称</th><th>模型 ID</th></tr></thead>
      <tbody>${entries.map((e) => html`<tr data-testid="access-model">
        <td>${text(e?.label)}</td><td><code>${text(e?.modelId)}</code> <${CopyButton} text=${text(e?.modelId)} /></td></tr>`)}</tbody>
    </table></div>`}`;
}

// 局域网共享: what another machine of the network needs. The gateway key is shown masked; its
// copy button copies what the command gave (a browser on another machine only gets the mask).
function LanShare({ info }) {
  const key = text(info.api_key);
  const keyIsMask = key.includes('****');
  const hosts = Array.isArray(info.hosts) ? info.hosts : [];
  const openai = Array.isArray(info.openai_bases) ? info.openai_bases : [];
  const anthropic = Array.isArray(info.anthropic_bases) ? info.anthropic_bases : [];
  return html`<dl class="facts" data-testid="lan-share">
      <${Fact} label="网关密钥" value=${keyIsMask ? key : maskKey(key)} copy=${keyIsMask ? '' : key} testid="lan-key" />
      <${Fact} label="模型" value=${text(info.model_id)} testid="lan-model" />
    </dl>
    ${!info.enabled
      ? html`<p class="muted" data-testid="lan-off">未开启：在上方「网关」中打开「允许局域网访问」后，局域网内的其他设备即可使用。</p>`
      : hosts.length === 0
      ? html`<p class="muted">没有找到本机的局域网地址</p>`
      : html`<div class="table-wrap"><table data-testid="lan-hosts">
          <thead><tr><th>OpenAI Base URL</th><th>Anthropic Base URL</th></tr></thead>
          <tbody>${hosts.map((h, i) => html`<tr data-testid="lan-host" data-host=${text(h)}>
            <td><code data-testid="lan-openai-base">${text(openai[i])}</code> ${text(openai[i]) && html`<${CopyButton} text=${openai[i]} />`}</td>
            <td><code data-testid="lan-anthropic-base">${text(anthropic[i])}</code> ${text(anthropic[i]) && html`<${CopyButton} text=${anthropic[i]} />`}</td>
          </tr>`)}</tbody></table></div>`}
    ${info.enabled && text(info.copy_text) && !keyIsMask && html`<div class="row"><${CopyButton} text=${info.copy_text} label="复制共享信息" /></div>`}`;
}

function AccessCard() {
  const [local] = useLoad(() => invoke('get_local_access_info', {}));
  const [lan] = useLoad(() => invoke('get_lan_share_info', {}));
  return html`<section class="card" data-testid="access-card">
    <h2>访问信息</h2>
    <${ErrorLine} text=${local.error} />
    ${local.data && html`<${LocalAccess} info=${local.data} />`}
    <h3>局域网共享</h3>
    <${ErrorLine} text=${lan.error} />
    ${lan.data && html`<${LanShare} info=${lan.data} />`}
  </section>`;
}

function Presets() {
  const [state, reload] = useLoad(() => invoke('list_config_presets', {}));
  const [name, setName] = useState('');
  const [text, setText] = useState('');
  const save = async () => {
    if (!name.trim()) throw new Error('请填写预设名称');
    await invoke('save_config_preset', { name: name.trim() });
    setName('');
    notify('预设已保存');
    await reload();
  };
  const exportOne = async (id) => {
    const out = await invoke('export_config_preset', { id });
    setText(typeof out === 'string' ? out : JSON.stringify(out, null, 2));
  };
  const importText = async () => {
    if (!text.trim()) throw new Error('请先粘贴预设文本');
    await invoke('import_config_preset', { json: text });
    notify('预设已导入');
    await reload();
  };
  return html`<section class="card">
    <h2>配置预设</h2>
    <${ErrorLine} text=${state.error} />
    <div class="table-wrap"><table data-testid="presets">
      <thead><tr><th>名称</th><th>类型</th><th>操作</th></tr></thead>
      <tbody>${(state.data ?? []).map((p) => html`<tr data-testid="preset-row">
        <td>${p.name}</td><td class="muted">${p.builtin ? '内置' : '自定义'}</td>
        <td class="actions">
          <${ActionButton} kind="small" action=${async () => { await invoke('apply_config_preset', { id: p.id }); notify('已应用预设'); }}>应用<//>
          <${ActionButton} kind="small" action=${() => exportOne(p.id)} testid="export-preset">导出<//>
          ${!p.builtin && html`<${ActionButton} kind="small danger" action=${async () => { await invoke('delete_config_preset', { id: p.id }); await reload(); }} testid="delete-preset">删除<//>`}
        </td></tr>`)}</tbody>
    </table></div>
    <div class="row">
      <${Field} label="新预设名称"><input name="preset_name" value=${name} onInput=${(e) => setName(e.currentTarget.value)} /><//>
      <${ActionButton} action=${save} testid="save-preset">保存当前设置为预设<//>
    </div>
    <${Field} label="预设文本（导出 / 导入）"><textarea name="preset_text" rows="6" value=${text} onInput=${(e) => setText(e.currentTarget.value)}></textarea><//>
    <div class="row">
      <${ActionButton} action=${importText} testid="import-preset">导入<//>
      ${text && html`<${CopyButton} text=${text} />`}
    </div>
  </section>`;
}

function Logs() {
  const [lines, setLines] = useState(null);
  const [count, setCount] = useState('200');
  const read = async () => {
    const n = Math.max(1, Math.min(500, Number(count) || 200));
    const out = await invoke('read_logs', { lines: n });
    setLines(Array.isArray(out) ? out : String(out ?? '').split('\n'));
  };
  const clear = async () => {
    const r = await invoke('clear_cache', {});
    notify(`已清理缓存：${r?.items ?? 0} 项，${r?.bytes ?? 0} 字节`);
  };
  return html`<section class="card">
    <h2>日志与缓存</h2>
    <div class="row">
      <${Field} label="行数（最多 500）"><input name="log_lines" inputmode="numeric" value=${count} onInput=${(e) => setCount(e.currentTarget.value)} /><//>
      <${ActionButton} action=${read} testid="read-logs">查看日志<//>
      <${ActionButton} kind="danger" action=${clear} testid="clear-cache">清理缓存<//>
    </div>
    ${lines && html`<pre class="logs" data-testid="log-lines">${lines.length ? lines.join('\n') : '（日志为空）'}</pre>`}
  </section>`;
}

export function SettingsPage() {
  const [state, reload] = useLoad(loadConfig);
  if (!state.data) return html`<${ErrorLine} text=${state.error} />${!state.error && html`<p class="muted">加载中…</p>`}`;
  const { config, full, masked } = state.data;
  return html`<div class="page settings">
    <${ErrorLine} text=${state.error} />
    ${hasBridge() && html`<${DesktopSettingsCard} />`}
    <${GatewaySettings} config=${config} masked=${masked} reload=${reload} />
    <${Failover} config=${config} known=${full} reload=${reload} />
    <${AccessCard} />
    <${Presets} />
    <${Logs} />
  </div>`;
}
