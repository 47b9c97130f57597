// The page's side of the desktop shell: commands, events, the opener. The shell injects
// window.__ORVANE__ before any page script runs; everything here goes through it, and
// the tests put a recording stand-in in its place.

export interface ShellEvent<T = unknown> {
  event: string
  id: number
  payload: T
}

export type UnlistenFn = () => void

export interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>
  listen(event: string, handler: (e: ShellEvent) => void): Promise<UnlistenFn>
}

declare global {
  interface Window {
    __ORVANE__?: ShellBridge
  }
}

export const NO_SHELL = 'the desktop shell is not available'

function bridge(): ShellBridge {
  const b = window.__ORVANE__
  if (!b) throw new Error(NO_SHELL)
  return b
}

// Calls a command; rejects with the command's error string.
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>
  } catch (e) {
    return Promise.reject(String((e as Error).message))
  }
}

export function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<UnlistenFn> {
  try {
    return bridge().listen(event, handler as (e: ShellEvent) => void)
  } catch (e) {
    return Promise.reject(String((e as Error).message))
  }
}

export function openUrl(url: string): Promise<void> {
  return invoke<void>('plugin:opener|open_url', { url })
}

// The update the shell's updater offers.
export interface Update {
  version: string
  current_version?: string
  notes?: string | null
  pub_date?: string | null
}

// Null when there is no newer version than the running one.
export function checkForUpdate(): Promise<Update | null> {
  return invoke<Update | null>('plugin:updater|check')
}

export function downloadAndInstall(update: Update): Promise<void> {
  return invoke<void>('plugin:updater|download_and_install', { version: update.version })
}

export function restartApp(): Promise<void> {
  return invoke<void>('plugin:process|restart')
}

// The label of the window holding the page. This shell makes one window, "main-windows";
// a bridge that names another says so.
export const MAIN_WINDOW_LABEL = 'main-windows'
export function windowLabel(): string {
  const b = window.__ORVANE__ as (ShellBridge & { windowLabel?: unknown }) | undefined
  return typeof b?.windowLabel === 'string' ? b.windowLabel : MAIN_WINDOW_LABEL
}

export interface Monitor {
  scaleFactor?: number
  size: { width: number; height: number }
}

export function currentMonitor(): Promise<Monitor | null> {
  return invoke<Monitor | null>('plugin:window|current_monitor')
}

export function setWindowSize(width: number, height: number): Promise<void> {
  return invoke<void>('plugin:window|set_size', { width, height })
}
