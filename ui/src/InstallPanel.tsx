// The Claude Code install panel: the command first, then the installer's live output.
import { type RefObject, useLayoutEffect } from 'react'
import { translate } from './texts'

export type InstallState = 'idle' | 'confirm' | 'running' | 'error'

export const INSTALL_LOG_MAX_LINES = 200
export const INSTALL_REGION_BLOCKED_CODE = 42

// The log with one more line, the newest INSTALL_LOG_MAX_LINES kept.
export function appendInstallLine(log: string[], line: string): string[] {
  const next = [...log, line]
  return next.length > INSTALL_LOG_MAX_LINES ? next.slice(next.length - INSTALL_LOG_MAX_LINES) : next
}

interface Props {
  state: Exclude<InstallState, 'idle'>
  command: string
  log: string[]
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
          {log.join('\n')}
        </pre>
      )}
    </section>
  )
}
