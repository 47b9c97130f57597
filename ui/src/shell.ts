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
