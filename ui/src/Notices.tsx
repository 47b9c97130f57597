// The configuration notice and the screen's one error bar.
import { type Message, wordMessage } from './messages'
import { translate } from './texts'

export function ConfigNotice({ text }: { text: string }) {
  return <section className="warning">{text}</section>
}

interface ErrorBarProps {
  message: Message
  onDismiss: () => void
  // Offered while the first status could not be loaded.
  onRetry?: () => void
}

// Worded here, at each render, in the language shown now.
export function ErrorBar({ message, onDismiss, onRetry }: ErrorBarProps) {
  return (
    <section className="error row spread" role="alert">
      <span>{wordMessage(message)}</span>
      {onRetry ? (
        <button className="error-retry" onClick={onRetry}>
          {translate('retry')}
        </button>
      ) : (
        <button aria-label={translate('dismiss')} onClick={onDismiss}>
          ×
        </button>
      )}
    </section>
  )
}
