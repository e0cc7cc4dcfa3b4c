// Turns the browser's mouse and keyboard events on the screen canvas into the agent's remote
// input events (the payload of webrtc:signal with type "remote_input").

// Browser key names that the agent knows by name. Everything else is typed as text, or sent as
// a one-letter key when Ctrl or Alt makes it a shortcut.
const NAMED_KEYS = {
  Enter: 'ENTER', Tab: 'TAB', Escape: 'ESC', Backspace: 'BACKSPACE', Delete: 'DELETE', Insert: 'INSERT',
  Home: 'HOME', End: 'END', PageUp: 'PGUP', PageDown: 'PGDN', ArrowUp: 'UP', ArrowDown: 'DOWN',
  ArrowLeft: 'LEFT', ArrowRight: 'RIGHT', ' ': 'SPACE',
  F1: 'F1', F2: 'F2', F3: 'F3', F4: 'F4', F5: 'F5', F6: 'F6', F7: 'F7', F8: 'F8', F9: 'F9', F10: 'F10',
  F11: 'F11', F12: 'F12',
};

const BUTTONS = ['left', 'middle', 'right'];

export function buttonName(domButton) {
  return BUTTONS[domButton] || 'left';
}

// Position inside the displayed image as percentages of the remote monitor, clamped to 0..100.
// `rect` is the canvas's client rectangle; the canvas shows the whole monitor, stretched.
export function percentOf(clientX, clientY, rect) {
  const clamp = (v) => Math.min(100, Math.max(0, v));
  const x = rect.width > 0 ? ((clientX - rect.left) / rect.width) * 100 : 0;
  const y = rect.height > 0 ? ((clientY - rect.top) / rect.height) * 100 : 0;
  return { xPercent: Math.round(clamp(x) * 1000) / 1000, yPercent: Math.round(clamp(y) * 1000) / 1000 };
}

// A keydown as a remote input event, or null when the key is not sent (a lone modifier, a dead
// key, a key the agent cannot press). AltGr characters arrive with ctrl and alt both set on
// Windows browsers; a printable key with a modifier other than Shift is a chord.
export function keyEventFor(ev) {
  const key = ev.key;
  if (!key || key === 'Dead' || key === 'Unidentified' || ['Control', 'Alt', 'Shift', 'Meta', 'AltGraph', 'CapsLock'].includes(key)) return null;
  const altGr = typeof ev.getModifierState === 'function' && ev.getModifierState('AltGraph');
  const chord = Boolean(ev.ctrlKey || ev.altKey) && !(altGr && [...key].length === 1);
  const named = NAMED_KEYS[key];
  if (named) {
    if (named === 'SPACE' && !chord) return { action: 'TYPE', text: ' ' };
    const out = { action: 'KEY', key: named };
    if (ev.ctrlKey) out.ctrl = true;
    if (ev.altKey) out.alt = true;
    if (ev.shiftKey) out.shift = true;
    return out;
  }
  if ([...key].length !== 1) return null;
  if (!chord) return { action: 'TYPE', text: key };
  // Chords name the unshifted key: the agent looks letters and digits up by their ASCII code.
  const code = ev.code || '';
  let base = key.toUpperCase();
  if (/^Key[A-Z]$/.test(code)) base = code.slice(3);
  else if (/^Digit[0-9]$/.test(code)) base = code.slice(5);
  if ([...base].length !== 1 || base.charCodeAt(0) > 0x7e) return null;
  const out = { action: 'KEY', key: base };
  if (ev.ctrlKey) out.ctrl = true;
  if (ev.altKey) out.alt = true;
  if (ev.shiftKey) out.shift = true;
  return out;
}

// Browsers report the wheel in pixels (about 100 a notch) or lines; the agent takes 100 units as
// one notch, downwards positive, as pixels are.
export function wheelEventFor(ev, position) {
  const scale = ev.deltaMode === 1 ? 100 / 3 : ev.deltaMode === 2 ? 100 * 10 : 1;
  const deltaY = Math.trunc(ev.deltaY * scale);
  const deltaX = Math.trunc(ev.deltaX * scale);
  if (deltaY === 0 && deltaX === 0) return null;
  return { action: 'SCROLL', ...position, deltaY, deltaX };
}
