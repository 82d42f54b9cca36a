// 桌面宠物: the mascot overlay's settings; each change is one patch of the stored settings, and
// the view follows "vorn://overlay-config-changed" (the mascot's own menu changes them too).
import { useState, useEffect } from 'preact/hooks';
import { html, ErrorLine, reportError, useDesktopEvent } from '../ui.js';
import { invoke } from '../api.js';

const KEYS = [
  'enabled', 'opacity', 'edit', 'x', 'y', 'width', 'height', 'pet_interactive', 'pet_snap', 'pet_sleep_after_secs',
  'pet_bubble_ms', 'pet_gaze', 'pet_blink', 'pet_quiet', 'pet_always_interactive', 'pet_roam', 'pet_click_through',
];

const SWITCHES = [
  ['enabled', '显示桌面宠物'],
  ['pet_click_through', '鼠标穿透'],
  ['pet_snap', '拖动后贴边'],
  ['pet_roam', '在屏幕上走动'],
  ['pet_gaze', '目光跟随鼠标'],
  ['pet_blink', '眨眼'],
  ['pet_quiet', '安静（不冒气泡）'],
  ['pet_interactive', '可以互动'],
];

// Every key of the patch, null where the field stays as it is.
function patchOf(changes) {
  const patch = {};
  for (const k of KEYS) patch[k] = changes[k] ?? null;
  return patch;
}

function NumberField({ label, name, value, step, onApply }) {
  const [text, setText] = useState(String(value));
  useEffect(() => setText(String(value)), [value]);
  const apply = () => {
    const n = Number(text);
    if (text.trim() === '' || !Number.isFinite(n)) {
      reportError(new Error(`${label}必须是数字`));
      return;
    }
    if (n !== value) onApply(n);
  };
  return html`<label class="field inline"><span>${label}</span>
    <input name=${name} inputmode="decimal" size="6" step=${step} value=${text}
      onInput=${(e) => setText(e.currentTarget.value)} onChange=${apply}
      onKeyDown=${(e) => { if (e.key === 'Enter') apply(); }} /></label>`;
}

export function MascotPage() {
  const [config, setConfig] = useState(null);
  const [error, setError] = useState('');
  const load = () =>
    invoke('get_overlay_config', {}).then(
      (c) => {
        setConfig(c);
        setError('');
      },
      (err) => setError(err.message),
    );
  useEffect(() => {
    load();
  }, []);
  useDesktopEvent('vorn://overlay-config-changed', (c) => {
    if (c && typeof c === 'object' && 'opacity' in c) setConfig(c);
    else load();
  });
  const patch = async (changes) => {
    try {
      await invoke('patch_overlay_config', { patch: patchOf(changes) });
    } catch (err) {
      reportError(err);
    }
    await load();
  };

  if (!config) return html`<${ErrorLine} text=${error} />${!error && html`<p class="muted">加载中…</p>`}`;
  return html`<div class="page mascot">
    <section class="card" data-testid="mascot-settings">
      <h2>桌面宠物</h2>
      <div class="row">
        <${NumberField} label="不透明度（0.1~1）" name="opacity" step="0.05" value=${config.opacity}
          onApply=${(v) => patch({ opacity: v })} />
        <${NumberField} label="无操作后入睡（秒）" name="pet_sleep_after_secs" step="1" value=${config.pet_sleep_after_secs}
          onApply=${(v) => patch({ pet_sleep_after_secs: Math.max(0, Math.round(v)) })} />
        <${NumberField} label="气泡显示（毫秒）" name="pet_bubble_ms" step="100" value=${config.pet_bubble_ms}
          onApply=${(v) => patch({ pet_bubble_ms: Math.max(0, Math.round(v)) })} />
      </div>
      <div class="row">
        ${SWITCHES.map(
          ([key, label]) => html`<label class="switch"><input type="checkbox" name=${key} checked=${!!config[key]}
            onChange=${(e) => patch({ [key]: e.currentTarget.checked })} /><span>${label}</span></label>`,
        )}
      </div>
      <p class="small muted">大小 ${Math.round(config.width)} × ${Math.round(config.height)}，位置
        ${config.x < 0 || config.y < 0 ? '默认' : `${config.x}, ${config.y}`}。拖动宠物可以移动它，右键打开它的菜单。</p>
    </section>
  </div>`;
}
