// The footer: brand mark, the diagnostic panel's button and the version.
import { translate } from './texts'

function WrenchIcon() {
  return (
    <svg width="13" height="13" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5" aria-hidden="true">
      <path
        d="M10.5 2.2a3.5 3.5 0 0 0-4.2 4.6L2.4 10.7a1.3 1.3 0 0 0 1.9 1.9l3.9-3.9a3.5 3.5 0 0 0 4.6-4.2l-2 2-1.8-.4-.4-1.8z"
        strokeLinejoin="round"
      />
    </svg>
  )
}

interface FooterProps {
  appVersion: string
  onDiagnostics: () => void
}

export function Footer({ appVersion, onDiagnostics }: FooterProps) {
  return (
    <footer>
      <span className="brand-mark">{translate('app_name')}</span>
      <div className="footer-right">
        <button
          className="diagnostic-toggle"
          aria-label={translate('copy_diagnostic')}
          title={translate('copy_diagnostic')}
          onClick={onDiagnostics}
        >
          <WrenchIcon />
        </button>
        <span className="version">v{appVersion}</span>
      </div>
    </footer>
  )
}
