// Key entry: the sign-in card, the key form, the probe error line and the saved-key notice.
import type { Probe } from './records'

export function SignInCard() {
  return null
}

export function PasteKeyForm() {
  return null
}

export function ProbeLine(_props: { probe: Probe | null; refreshing: boolean; onRetry: () => void }) {
  return null
}

export function SavedKeyNotice() {
  return null
}
