// The account header: avatar, name, token copy, sign-out, expiry line and usage panel.
import type { AppStatus, UsageView } from './records'
import type { Lang } from './texts'

export interface AccountHeaderProps {
  status: AppStatus
  usage: UsageView | null
  displayName: string | null
  avatarUrl: string | null
  lang: Lang
}

export function AccountHeader(_props: AccountHeaderProps) {
  return <header />
}
