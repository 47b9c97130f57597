// The Claude Code install panel: the command first, then the installer's live output.
import { type RefObject, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react'
import { fill, translate } from './texts'

export type InstallState = 'idle' | 'confirm' | 'running' | 'error'

export const INSTALL_LOG_MAX_LINES = 200
// What the panel holds in all, and of one line: an installer may print lines of any length.
export const INSTALL_LOG_MAX_CHARS = 64 * 1024
export const INSTALL_LINE_MAX_CHARS = 2048
export const INSTALL_REGION_BLOCKED_CODE = 42

// One line of the log as the panel keeps it: its text, and how much of it was cut off.
export interface InstallLine {
  text: string
  cut: number
}

// A line as a terminal leaves it: a progress bar redrawn with \r shows its last drawing, and
// a line past INSTALL_LINE_MAX_CHARS is cut.
export function shownInstallLine(line: string): InstallLine {
  let text = line.replace(/\r+$/, '')
  text = text.slice(text.lastIndexOf('\r') + 1)
  if (text.length <= INSTALL_LINE_MAX_CHARS) return { text, cut: 0 }
  return { text: text.slice(0, INSTALL_LINE_MAX_CHARS), cut: text.length - INSTALL_LINE_MAX_CHARS }
}

export function installLogText(log: readonly InstallLine[]): string {
  return log.map((l) => (l.cut ? l.text + fill(translate('install_log_cut'), { count: l.cut }) : l.text)).join('\n')
}

// The newest lines, at most INSTALL_LOG_MAX_LINES of them and INSTALL_LOG_MAX_CHARS in all.
export class InstallLogTail {
  private lines: InstallLine[] = []
  private chars = 0

  push(line: string): void {
    const shown = shownInstallLine(line)
    this.lines.push(shown)
    this.chars += shown.text.length
    while (this.lines.length > INSTALL_LOG_MAX_LINES || this.chars > INSTALL_LOG_MAX_CHARS)
      this.chars -= this.lines.shift()!.text.length
  }
  clear(): void {
    this.lines = []
    this.chars = 0
  }
  get(): InstallLine[] {
    return [...this.lines]
  }
}

const nextFrame = (fn: () => void): (() => void) => {
  if (typeof window.requestAnimationFrame === 'function') {
    const id = window.requestAnimationFrame(fn)
    return () => window.cancelAnimationFrame(id)
  }
  const id = window.setTimeout(fn, 16)
  return () => window.clearTimeout(id)
}

// The installer's log as the panel shows it: lines come in as fast as the installer prints
// them, and the panel takes what came at most once a frame.
export function useInstallLog(): { log: InstallLine[]; append: (line: string) => void; clear: () => void } {
  const tail = useRef(new InstallLogTail())
  const pending = useRef<(() => void) | null>(null)
  const [log, setLog] = useState<InstallLine[]>([])
  const cancel = useCallback(() => {
    pending.current?.()
    pending.current = null
  }, [])
  const append = useCallback((line: string) => {
    tail.current.push(line)
    pending.current ??= nextFrame(() => {
      pending.current = null
      setLog(tail.current.get())
    })
  }, [])
  const clear = useCallback(() => {
    cancel()
    tail.current.clear()
    setLog([])
  }, [cancel])
  useEffect(() => cancel, [cancel])
  return { log, append, clear }
}

interface Props {
  state: Exclude<InstallState, 'idle'>
  command: string
  log: InstallLine[]
  regionBlocked: boolean
  logRef: RefObject<HTMLPreElement | null>
  onRun: () => void
  onReset: () => void
}

export function InstallPanel({ state, command, log, regionBlocked, logRef, onRun, onReset }: Props) {
  useLayoutEffect(() => {
    const el = logRef.current
    if (el) el.scrollTop = el.scrollHeight
  }, [log, logRef])
  return (
    <section className="install-panel">
      <div className="install-panel-head">{translate('install_claude_heading')}</div>
      {state === 'confirm' && (
        <>
          <p className="install-blurb">{translate('install_claude_blurb')}</p>
          <code className="install-cmd">{command}</code>
          <div className="install-actions">
            <button className="ghost" onClick={onReset}>
              {translate('cancel')}
            </button>
            <button className="primary" onClick={onRun}>
              {translate('install_claude_confirm')}
            </button>
          </div>
        </>
      )}
      {state === 'running' && (
        <>
          <p className="install-blurb">{translate('install_claude_running')}</p>
          {/* A hanging installer must not trap the window: the panel closes, the run goes on. */}
          <div className="install-actions">
            <button className="ghost" onClick={onReset}>
              {translate('close')}
            </button>
          </div>
        </>
      )}
      {state === 'error' && (
        <>
          <p className="install-blurb install-error">
            {translate(regionBlocked ? 'install_claude_region_blocked' : 'install_claude_failed')}
          </p>
          <div className="install-actions">
            <button className="ghost" onClick={onReset}>
              {translate('cancel')}
            </button>
            <button className="primary" onClick={onRun}>
              {translate('retry')}
            </button>
          </div>
        </>
      )}
      {log.length > 0 && (
        <pre className="install-log" ref={logRef}>
          {installLogText(log)}
        </pre>
      )}
    </section>
  )
}
