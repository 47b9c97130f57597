// The footer: brand mark and version.
import { translate } from './texts'

export function Footer({ appVersion }: { appVersion: string }) {
  return (
    <footer>
      <span className="brand-mark">{translate('app_name')}</span>
      <div className="footer-right">
        <span className="version">v{appVersion}</span>
      </div>
    </footer>
  )
}
