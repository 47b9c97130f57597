// The two switch rows and the restart notice.
import type { AppStatus, Tool, ToolStatus } from './records'
import { translate } from './texts'

export const KEY_DOTS = '····'

// The row shows a switch that can be pressed (not the Add key or Install button, nor a
// switch greyed out for a tool that is not installed).
export function switchOffered(status: AppStatus, tool: Tool): boolean {
  const slice = status[tool]
  return slice.installed && (status.keys[tool] !== null || slice.active)
}

interface RowProps {
  label: string
  tool: Tool
  slice: ToolStatus
  keySuffix: string | null
  onPasteKey: () => void
  busy: boolean
  switching: boolean
  onToggle: () => void
  onInstall?: () => void
  installBusy?: boolean
}

export function ToolToggleRow({ label, tool, slice, keySuffix, onPasteKey, busy, switching, onToggle, onInstall, installBusy = false }: RowProps) {
  const onOff = slice.active ? 'on' : 'off'
  let action
  if (slice.installed && keySuffix === null && !slice.active) {
    action = (
      <button className="install-cta" title={translate(tool === 'codex' ? 'no_key_codex' : 'no_key_claude')} disabled={busy} onClick={onPasteKey}>
        {translate('add_key_cta')}
      </button>
    )
  } else if (!slice.installed && onInstall) {
    action = (
      <button className="install-cta" title={translate('install_claude_heading')} disabled={installBusy} onClick={onInstall}>
        {translate(installBusy ? 'install_claude_busy' : 'install_claude_cta')}
      </button>
    )
  } else {
    const classes = ['toggle-deduzi', onOff]
    if (switching) classes.push('switching')
    if (!slice.installed) classes.push('unavailable')
    const title = !slice.installed ? translate('tool_not_installed') : switching ? translate('switching') : undefined
    action = (
      <button
        role="switch"
        aria-checked={slice.active}
        aria-label={label}
        className={classes.join(' ')}
        title={title}
        disabled={!slice.installed || busy}
        onClick={onToggle}
      >
        <span className="toggle-knob" />
      </button>
    )
  }
  return (
    <div className={`toggle-row ${onOff}`} data-tool={tool}>
      <span className={`toggle-dot ${onOff}`} />
      <span className="toggle-label">
        {label}
        {keySuffix !== null && (
          <>
            <span className="toggle-key">
              {KEY_DOTS}
              {keySuffix}
            </span>
            <button className="ghost-link toggle-change" disabled={busy} onClick={onPasteKey}>
              {translate('change_key')}
            </button>
          </>
        )}
      </span>
      {action}
    </div>
  )
}

interface SwitchesProps {
  status: AppStatus
  busy: boolean
  switchingTool: Tool | null
  installBusy: boolean
  onPasteKey: () => void
  onToggle: (tool: Tool) => void
  onInstall: () => void
}

export function ToolSwitches({ status, busy, switchingTool, installBusy, onPasteKey, onToggle, onInstall }: SwitchesProps) {
  return (
    <section className="switches">
      <ToolToggleRow
        label={translate('tool_codex')}
        tool="codex"
        slice={status.codex}
        keySuffix={status.keys.codex}
        onPasteKey={onPasteKey}
        busy={busy}
        switching={switchingTool === 'codex'}
        onToggle={() => onToggle('codex')}
      />
      <ToolToggleRow
        label={translate('tool_claude_code')}
        tool="claude"
        slice={status.claude}
        keySuffix={status.keys.claude}
        onPasteKey={onPasteKey}
        busy={busy}
        switching={switchingTool === 'claude'}
        onToggle={() => onToggle('claude')}
        onInstall={onInstall}
        installBusy={installBusy}
      />
    </section>
  )
}

export function RestartNotice({ tool }: { tool: Tool }) {
  return <section className="warning">{translate(tool === 'codex' ? 'restart_codex' : 'restart_claude_code')}</section>
}
