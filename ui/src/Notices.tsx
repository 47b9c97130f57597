// The configuration notice and the screen's one error bar.
import { translate } from './texts'

export function ConfigNotice({ text }: { text: string }) {
  return <section className="warning">{text}</section>
}

interface ErrorBarProps {
  text: string
  onDismiss: () => void
  // Offered while the first status could not be loaded.
  onRetry?: () => void
}

export function ErrorBar({ text, onDismiss, onRetry }: ErrorBarProps) {
  return (
    <section className="error row spread" role="alert">
      <span>{text}</span>
      {onRetry ? (
        <button className="error-retry" onClick={onRetry}>
          {translate('retry')}
        </button>
      ) : (
        <button aria-label="dismiss" onClick={onDismiss}>
          ×
        </button>
      )}
    </section>
  )
}
