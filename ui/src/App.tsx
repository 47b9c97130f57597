import { useEffect, useState } from 'react'
import { invoke } from './shell'
import { type AppStatus, describeTool } from './status'

// A first screen: the version and what get_status reports.
export default function App() {
  const [version, setVersion] = useState<string | null>(null)
  const [status, setStatus] = useState<AppStatus | null>(null)
  const [errorText, setErrorText] = useState<string | null>(null)

  useEffect(() => {
    let cancelled = false
    invoke<string>('app_version')
      .then((v) => !cancelled && setVersion(v))
      .catch((e) => console.error('app_version failed:', e))
    invoke<AppStatus>('get_status')
      .then((s) => !cancelled && setStatus(s))
      .catch((e) => !cancelled && setErrorText(String(e)))
    return () => {
      cancelled = true
    }
  }, [])

  return (
    <main className="container">
      <header>
        <div className="header-row">
          <span className="brand-mark">Orvane</span>
        </div>
      </header>
      {errorText && (
        <div className="error row spread" role="alert">
          <span>{errorText}</span>
        </div>
      )}
      {status && (
        <section className="switches" data-testid="status">
          <div className={`toggle-row ${status.codex.active ? 'on' : 'off'}`}>
            <span className="toggle-label">Codex</span>
            <span className="toggle-key" data-testid="codex">{describeTool(status.codex)}</span>
          </div>
          <div className={`toggle-row ${status.claude.active ? 'on' : 'off'}`}>
            <span className="toggle-label">Claude Code</span>
            <span className="toggle-key" data-testid="claude">{describeTool(status.claude)}</span>
          </div>
          <p className="saved-key-notice" data-testid="key">
            {status.has_key ? `key …${status.key_suffix ?? ''}` : 'no key stored'}
          </p>
        </section>
      )}
      <footer>
        <span className="brand-mark">Velmora Radazo</span>
        <span className="version" data-testid="version">{version ? `v${version}` : ''}</span>
      </footer>
    </main>
  )
}
