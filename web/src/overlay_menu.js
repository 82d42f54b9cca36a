// The mascot's menu window: the main window, the mascot's settings, edit mode, hiding the
// mascot, and closing the menu. Each action closes the menu afterwards.
import './overlay.css';
import { invoke } from './api.js';

const errorLine = document.getElementById('menu-error');
const editButton = document.getElementById('edit-action');
let editing = false;

const actions = {
  main: async () => {
    await invoke('focus_main_window');
  },
  settings: async () => {
    await invoke('open_settings_tab', { tab: 'overlay' });
    await invoke('focus_main_window');
  },
  edit: async () => {
    await invoke('patch_overlay_config', { patch: { edit: !editing } });
  },
  hide: async () => {
    await invoke('patch_overlay_config', { patch: { enabled: false } });
  },
  close: async () => {},
};

for (const button of document.querySelectorAll('button[data-action]')) {
  button.addEventListener('click', async () => {
    const action = actions[button.dataset.action];
    try {
      await action();
      await invoke('pet_close_menu');
    } catch (err) {
      errorLine.textContent = err && err.message ? err.message : String(err);
      errorLine.hidden = false;
    }
  });
}

invoke('get_overlay_config')
  .then((cfg) => {
    editing = !!(cfg && cfg.edit);
    editButton.textContent = editing ? '完成编辑' : '编辑位置';
  })
  .catch(() => {});
