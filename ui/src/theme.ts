// The colour theme the user chose, kept in local storage and handed to the window.
import { invoke } from './shell'
import { readStored, writeStored } from './storage'

export type Theme = 'light' | 'dark' | 'system'

const THEME_KEY = 'orvane-theme'

export function loadTheme(): Theme {
  const v = readStored(THEME_KEY)
  return v === 'light' || v === 'dark' || v === 'system' ? v : 'system'
}

export function nextTheme(t: Theme): Theme {
  return t === 'system' ? 'light' : t === 'light' ? 'dark' : 'system'
}

export function applyTheme(theme: Theme): void {
  writeStored(THEME_KEY, theme)
  invoke('set_window_appearance', { theme }).catch((e) => console.error('set_window_appearance failed:', e))
}
