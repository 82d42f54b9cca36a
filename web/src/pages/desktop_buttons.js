// The desktop-only buttons of the store and takeover pages: a skill's folder or the staging
// folder in the store's editor, and a client started in a terminal. They carry the "desk"
// mark (an accent bar: it opens something on this computer). Without the desktop bridge they
// are not shown.
import { html, ActionButton } from '../ui.js';
import { hasBridge, invoke } from '../api.js';

// `staged`: the store's staged copy (true) or the copy of `client` ("claude" / "codex").
export function OpenSkillButton({ id, staged = true, client = null, label = '在编辑器中打开' }) {
  if (!hasBridge()) return null;
  return html`<${ActionButton} kind="small desk" action=${() => invoke('store_open_skill', { skillId: id, staged, client })}>${label}<//>`;
}

export function OpenStagingButton({ label = '打开暂存文件夹' }) {
  if (!hasBridge()) return null;
  return html`<${ActionButton} kind="desk" action=${() => invoke('store_open_staging_dir', {})}>${label}<//>`;
}

// Runs the client's launch script in a new terminal, in `workDir` (the home folder when null).
export function LaunchClientButton({ client, workDir = null, label = '在终端中启动' }) {
  if (!hasBridge()) return null;
  return html`<${ActionButton} kind="small desk" action=${() => invoke('store_launch_client', { client, workDir })}>${label}<//>`;
}
