// The diagnostic dump in a read-only text area, for support, and its copy button.
import { useRef, useState } from 'react'
import { failedMessage, type Message } from './messages'
import { invoke } from './shell'
import { translate } from './texts'
import { COPIED_MS, useTimeout } from './timers'

// Copies through a temporary text area and the document's "copy" command; whether it worked.
export function legacyCopyToClipboard(text: string): boolean {
  let area: HTMLTextAreaElement | null = null
  try {
    area = document.createElement('textarea')
    area.value = text
    area.setAttribute('readonly', '')
    area.style.cssText = 'position:fixed;top:0;left:0;opacity:0;pointer-events:none'
    document.body.appendChild(area)
    area.focus()
    area.select()
    return document.execCommand('copy')
  } catch (e) {
    console.error('legacyCopyToClipboard threw:', e)
    return false
  } finally {
    area?.remove()
  }
}

export function useDiagnostics(setErrorText: (m: Message | null) => void) {
  const [diagnosticText, setDiagnosticText] = useState<string | null>(null)
  // which dump the copied mark belongs to; a new dump has none
  const [dumpId, setDumpId] = useState(0)
  const [copiedDump, setCopiedDump] = useState<number | null>(null)
  const ids = useRef(0)
  const copiedTimer = useTimeout()

  const openDiagnostics = () => {
    invoke<string>('diagnostic_dump')
      .then((text) => {
        ids.current++
        setDumpId(ids.current)
        setDiagnosticText(text)
        copiedTimer.clear()
        setCopiedDump(null)
      })
      .catch((e) => {
        console.error('diagnostic_dump invoke failed:', e)
        setErrorText(failedMessage('copy_diagnostic_failed_collect', e))
      })
  }

  const closeDiagnostics = () => {
    setDiagnosticText(null)
    copiedTimer.clear()
    setCopiedDump(null)
  }

  const copyDiagnostics = async () => {
    const text = diagnosticText
    const id = dumpId
    if (!text) return
    const copied = () => {
      setCopiedDump(id)
      copiedTimer.start(COPIED_MS, () => setCopiedDump(null))
    }
    try {
      if (!navigator.clipboard) throw new Error('no clipboard interface')
      await navigator.clipboard.writeText(text)
      copied()
    } catch (e) {
      console.error('diagnostic copy via clipboard API failed:', e)
      if (legacyCopyToClipboard(text)) copied()
    }
  }

  return {
    diagnosticText,
    diagnosticCopied: copiedDump !== null && copiedDump === dumpId,
    openDiagnostics,
    closeDiagnostics,
    copyDiagnostics,
  }
}

export type Diagnostics = ReturnType<typeof useDiagnostics>

export function DiagnosticPanel({ dx }: { dx: Diagnostics }) {
  if (dx.diagnosticText === null) return null
  return (
    <section className="diagnostic-panel">
      <div className="diagnostic-panel-header">
        <h2>{translate('diagnostic_panel_title')}</h2>
        <button className="diagnostic-panel-close" aria-label={translate('close')} title={translate('close')} onClick={dx.closeDiagnostics}>
          ×
        </button>
      </div>
      <textarea
        className="diagnostic-dump"
        readOnly
        rows={12}
        spellCheck={false}
        value={dx.diagnosticText}
        onClick={(e) => e.currentTarget.select()}
      />
      <button className={dx.diagnosticCopied ? 'diagnostic-copy-btn copied' : 'diagnostic-copy-btn'} onClick={() => void dx.copyDiagnostics()}>
        {translate(dx.diagnosticCopied ? 'copied' : 'copy_diagnostic_action')}
      </button>
    </section>
  )
}
