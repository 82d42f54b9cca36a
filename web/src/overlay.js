// The desktop mascot 波米 in its overlay window (the window draws it at the settings' opacity),
// following every settings change, dragged by the pointer (snapped to the screen edges when `pet_snap`),
// opening its menu on a right or double click. It takes clicks only while the pointer is over
// it (or in edit mode), so the desktop below stays usable.
import './overlay.css';
import { invoke } from './api.js';

const CHANGED = 'vorn://overlay-config-changed';
const POLL_MS = 160;
const DRAG_START_PX = 4;
const ROAM_EVERY_MS = 45000;
const ROAM_STEP_PX = 140;
const LINES = ['你好呀，我是波米～', '网关在好好工作哦', '要休息一下吗？', '拖动我可以换个位置', '右键打开菜单'];

const pet = document.getElementById('pet');
const art = document.getElementById('art');
const bubble = document.getElementById('bubble');
const pupils = [document.getElementById('pupil-left'), document.getElementById('pupil-right')];

let cfg = null;
let clickable = null; // what the window was last told
let place = null; // the overlay's place as last known [x, y]
let lastActive = Date.now();
let bubbleTimer = 0;
let dragging = false;
let pressed = null;

const call = (cmd, args) => invoke(cmd, args).catch((err) => {
  console.warn(`${cmd}: ${err && err.message ? err.message : err}`);
  return null;
});

function setClickable(want) {
  if (clickable === want) return;
  clickable = want;
  call('pet_set_clickable', { enabled: want });
}

function say(text) {
  if (!cfg || cfg.pet_quiet) return;
  bubble.textContent = text;
  bubble.hidden = false;
  clearTimeout(bubbleTimer);
  bubbleTimer = setTimeout(() => {
    bubble.hidden = true;
  }, Math.max(500, cfg.pet_bubble_ms || 4000));
}

function apply(next) {
  if (!next || typeof next !== 'object') return;
  cfg = next;
  pet.classList.toggle('editing', !!cfg.edit);
  if (cfg.x >= 0 && cfg.y >= 0) place = [cfg.x, cfg.y];
  // Edit mode: the program made the window take every click; otherwise hovering decides
  // (below), and a click-through mascot never takes one.
  if (cfg.edit) clickable = true;
  else if (cfg.pet_click_through || !cfg.pet_interactive) setClickable(false);
}

// Whether a point of the window (CSS pixels) lies on the drawn mascot.
function overArt(x, y) {
  const r = art.getBoundingClientRect();
  return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
}

function look(dx, dy) {
  const len = Math.hypot(dx, dy) || 1;
  const k = Math.min(1, len / 240) * 3.2;
  for (const p of pupils) p.style.transform = `translate(${(dx / len) * k}px, ${(dy / len) * k}px)`;
}

async function poll() {
  if (!cfg || dragging) return;
  const at = await invoke('pet_global_cursor').catch(() => null);
  if (!Array.isArray(at)) return;
  const scale = window.devicePixelRatio || 1;
  const x = at[0] / scale;
  const y = at[1] / scale;
  const inside = x >= 0 && y >= 0 && x <= window.innerWidth && y <= window.innerHeight;
  if (inside || Math.hypot(x - window.innerWidth / 2, y - window.innerHeight / 2) < 260) lastActive = Date.now();
  if (cfg.pet_gaze && !pet.classList.contains('sleeping')) {
    const r = art.getBoundingClientRect();
    look(x - (r.left + r.width / 2), y - (r.top + r.height * 0.5));
  } else {
    look(0, 0);
  }
  const asleep = cfg.pet_sleep_after_secs > 0 && Date.now() - lastActive > cfg.pet_sleep_after_secs * 1000;
  pet.classList.toggle('sleeping', asleep);
  if (cfg.edit) return;
  if (cfg.pet_click_through || !cfg.pet_interactive) return;
  const hovering = inside && overArt(x, y);
  setClickable(hovering && (cfg.pet_always_interactive || !asleep));
}

function blink() {
  if (cfg && cfg.pet_blink && !pet.classList.contains('sleeping')) {
    pet.classList.add('blinking');
    setTimeout(() => pet.classList.remove('blinking'), 140);
  }
  setTimeout(blink, 2500 + Math.random() * 3500);
}

async function roam() {
  setTimeout(roam, ROAM_EVERY_MS + Math.random() * ROAM_EVERY_MS);
  if (!cfg || !cfg.pet_roam || cfg.edit || dragging || !place || pet.classList.contains('sleeping')) return;
  const wish = {
    x: Math.round(place[0] + (Math.random() * 2 - 1) * ROAM_STEP_PX),
    y: Math.round(place[1] + (Math.random() * 2 - 1) * (ROAM_STEP_PX / 3)),
  };
  const moved = await call('pet_roam_to', wish);
  if (Array.isArray(moved)) place = moved;
}

async function finishDrag() {
  if (!dragging) return;
  const snapped = await call('pet_finish_drag', { snap: !!(cfg && cfg.pet_snap) });
  dragging = false;
  if (Array.isArray(snapped)) place = snapped;
}

art.addEventListener('mousedown', (e) => {
  if (e.button !== 0) return;
  pressed = { x: e.screenX, y: e.screenY };
  lastActive = Date.now();
  if (cfg && cfg.edit) startDrag();
});
pet.addEventListener('mousedown', (e) => {
  if (e.button === 0 && cfg && cfg.edit && e.target === pet) {
    pressed = { x: e.screenX, y: e.screenY };
    startDrag();
  }
});

function startDrag() {
  if (dragging) return;
  dragging = true;
  call('overlay_start_drag');
}

window.addEventListener('mousemove', (e) => {
  if (dragging) {
    // The window manager holds the pointer during the move; the first move after it let go
    // ends the drag.
    if (e.buttons === 0) finishDrag();
    return;
  }
  if (pressed && (e.buttons & 1) && Math.hypot(e.screenX - pressed.x, e.screenY - pressed.y) > DRAG_START_PX) {
    pressed = null;
    startDrag();
  }
});
window.addEventListener('mouseup', () => {
  if (dragging) {
    finishDrag();
    return;
  }
  if (pressed) {
    pressed = null;
    pet.classList.add('happy');
    setTimeout(() => pet.classList.remove('happy'), 1000);
    say(LINES[Math.floor(Math.random() * LINES.length)]);
  }
});
window.addEventListener('mouseleave', () => {
  if (dragging) finishDrag();
});
art.addEventListener('contextmenu', (e) => {
  e.preventDefault();
  call('pet_open_menu');
});
art.addEventListener('dblclick', () => call('pet_open_menu'));
window.addEventListener('contextmenu', (e) => e.preventDefault());

(async () => {
  const desktop = window.vornDesktop;
  if (desktop && typeof desktop.listen === 'function') await desktop.listen(CHANGED, (payload) => apply(payload));
  apply(await call('get_overlay_config'));
  setInterval(poll, POLL_MS);
  setTimeout(blink, 2000);
  setTimeout(roam, ROAM_EVERY_MS);
  const status = await call('get_status');
  if (status && status.running === false) say('网关还没有启动哦');
})();
