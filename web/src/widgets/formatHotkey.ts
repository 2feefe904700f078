export function isMacPlatform(): boolean {
  if (typeof navigator === 'undefined') return false;
  const platform = (navigator.platform || '').toLowerCase();
  const agent = (navigator.userAgent || '').toLowerCase();
  return platform.includes('mac') || agent.includes('mac');
}

const MAC: Record<string, string> = {
  CommandOrControl: '⌘',
  Command: '⌘',
  Cmd: '⌘',
  Meta: '⌘',
  Control: 'Ctrl',
  Ctrl: 'Ctrl',
  Shift: '⇧',
  Alt: '⌥',
  Option: '⌥',
  Space: 'Space',
  Backquote: '`',
};

const OTHER: Record<string, string> = {
  CommandOrControl: 'Ctrl',
  Command: '⌘',
  Cmd: '⌘',
  Meta: '⌘',
  Control: 'Ctrl',
  Ctrl: 'Ctrl',
  Shift: 'Shift',
  Alt: 'Alt',
  Option: 'Alt',
  Space: 'Space',
  Backquote: '`',
};

/** The display form of an accelerator text such as "CommandOrControl+Shift+Space". */
export function formatHotkey(accelerator: string, mac: boolean = isMacPlatform()): string {
  const table = mac ? MAC : OTHER;
  const parts = String(accelerator ?? '')
    .split('+')
    .map((part) => (Object.prototype.hasOwnProperty.call(table, part) ? table[part] : part));
  return parts.join(mac ? '' : '+');
}
