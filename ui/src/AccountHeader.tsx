// The account header: avatar, name, token copy, sign-out, expiry line and usage panel,
// and the operations behind them.
import { type ChangeEvent, type ReactNode, useCallback, useEffect, useRef, useState } from 'react'
import { formatDate } from './format'
import type { Lang } from './portal'
import type { AppStatus, UsageView } from './records'
import { invoke } from './shell'
import { about, errorMessage, type Message, textMessage } from './messages'
import { fill, translate } from './texts'
import { COPIED_MS, useTimeout } from './timers'
import { KEY_DOTS } from './ToolSwitches'

export const DISPLAY_NAME_MAX = 40

// Counted in characters, not UTF-16 units: a name of emoji gets its 40 as well.
function limitName(value: string): string {
  const chars = Array.from(value)
  return chars.length > DISPLAY_NAME_MAX ? chars.slice(0, DISPLAY_NAME_MAX).join('') : value
}
export const AVATAR_MAX_BYTES = 2 * 1024 * 1024
export const SIGN_OUT_CONFIRM_MS = 4_000

// What the account operations need of the rest of the screen.
export interface AccountDeps {
  busy: boolean
  setBusy: (b: boolean) => void
  setErrorText: (m: Message | null) => void
  // Everything a sign-out resets elsewhere on the screen; the status is reloaded after.
  afterSignOut: () => void
  reloadStatus: (quiet?: boolean) => Promise<unknown>
}

export function useAccount(deps: AccountDeps) {
  const [displayName, setDisplayName] = useState<string | null>(null)
  const [editingName, setEditingName] = useState(false)
  const [nameDraft, setNameDraft] = useState('')
  const [avatarUrl, setAvatarUrl] = useState<string | null>(null)
  const avatarInputRef = useRef<HTMLInputElement | null>(null)
  const [tokenNameCopied, setTokenNameCopied] = useState(false)
  const [signOutArmed, setSignOutArmed] = useState(false)
  const [signingOut, setSigningOut] = useState(false)
  const copiedTimer = useTimeout()
  const armTimer = useTimeout()
  const d = useRef(deps)
  d.current = deps
  // The object URL shown now, revoked when it is replaced and when the screen goes away.
  const shownUrl = useRef<string | null>(null)
  const showAvatar = useCallback((url: string | null) => {
    if (shownUrl.current) URL.revokeObjectURL(shownUrl.current)
    shownUrl.current = url
    setAvatarUrl(url)
  }, [])
  // The bytes shown now, so that a read that finds the same picture replaces nothing.
  const shownBytes = useRef<number[] | null>(null)
  useEffect(
    () => () => {
      shownBytes.current = null
      showAvatar(null)
    },
    [showAvatar],
  )
  // Counts this window's writes of the name and of the avatar: a read sent before one of
  // them answers with what the write replaced, and is dropped.
  const writes = useRef({ name: 0, avatar: 0 })
  const nameShown = useRef<string | null>(null)
  nameShown.current = displayName

  // The stored name, as another copy may have changed it; whether it differed from the one shown.
  const readName = useCallback(async (): Promise<boolean> => {
    const w = writes.current.name
    try {
      const n = await invoke<string | null>('get_display_name')
      if (w !== writes.current.name || editing.current || n === nameShown.current) return false
      nameShown.current = n
      setDisplayName(n)
      return true
    } catch {
      return false
    }
  }, [])

  const readAvatar = useCallback(async () => {
    const w = writes.current.avatar
    try {
      const got = await invoke<number[] | null>('get_avatar')
      const bytes = got && got.length > 0 ? got : null
      const before = shownBytes.current
      if (w !== writes.current.avatar) return
      if (bytes === null ? before === null : before !== null && before.length === bytes.length && before.every((b, i) => b === bytes[i])) return
      shownBytes.current = bytes
      showAvatar(bytes ? URL.createObjectURL(new Blob([new Uint8Array(bytes)], { type: 'image/png' })) : null)
    } catch {
      // the picture shown stays
    }
  }, [showAvatar])

  useEffect(() => {
    void readName()
  }, [readName])

  useEffect(() => {
    void readAvatar()
  }, [readAvatar])

  // Enter, Escape and leaving the field can all end one edit: only the first counts.
  const editing = useRef(false)
  const startEditName = () => {
    setNameDraft(displayName ?? '')
    setEditingName(true)
    editing.current = true
  }

  const commitName = () => {
    if (!editing.current) return
    editing.current = false
    const before = displayName
    const trimmed = nameDraft.trim()
    const name = trimmed === '' ? null : trimmed
    setDisplayName(name)
    setEditingName(false)
    writes.current.name++
    invoke('set_display_name', { name })
      .catch((e) => {
        console.error('set_display_name failed:', e)
        // the name shown must be the stored one
        setDisplayName((shown) => (shown === name ? before : shown))
        d.current.setErrorText(about('name', errorMessage(e)))
      })
      .finally(() => writes.current.name++)
  }

  const cancelEditName = () => {
    editing.current = false
    setEditingName(false)
    setNameDraft('')
  }

  const pickAvatar = () => avatarInputRef.current?.click()

  const uploadAvatar = async (file: File) => {
    if (file.size > AVATAR_MAX_BYTES) {
      d.current.setErrorText(textMessage('avatar_error'))
      return
    }
    try {
      const bytes = new Uint8Array(await file.arrayBuffer())
      writes.current.avatar++
      await invoke('set_avatar', { bytes: Array.from(bytes) })
      shownBytes.current = Array.from(bytes)
      showAvatar(URL.createObjectURL(new Blob([bytes], { type: 'image/png' })))
    } catch (e) {
      console.error('set_avatar failed:', e)
      d.current.setErrorText(textMessage('avatar_error'))
    } finally {
      writes.current.avatar++
    }
  }

  const onAvatarFile = (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0]
    e.target.value = ''
    if (file) void uploadAvatar(file)
  }

  const removeAvatar = () => {
    writes.current.avatar++
    invoke('clear_avatar')
      .then(() => {
        shownBytes.current = null
        showAvatar(null)
      })
      .catch((e) => console.error('clear_avatar failed:', e))
      .finally(() => writes.current.avatar++)
  }

  const copyTokenName = (tokenName: string) => {
    const write = navigator.clipboard?.writeText(tokenName) ?? Promise.reject(new Error('no clipboard'))
    write
      .then(() => {
        setTokenNameCopied(true)
        copiedTimer.start(COPIED_MS, () => setTokenNameCopied(false))
      })
      .catch((e) => console.error('clipboard write failed:', e))
  }

  const signOut = async () => {
    if (signingOut) return
    if (!signOutArmed) {
      setSignOutArmed(true)
      armTimer.start(SIGN_OUT_CONFIRM_MS, () => setSignOutArmed(false))
      return
    }
    armTimer.clear()
    setSignOutArmed(false)
    setSigningOut(true)
    d.current.setBusy(true)
    d.current.setErrorText(null)
    try {
      await invoke('sign_out')
      d.current.afterSignOut()
      await d.current.reloadStatus()
    } catch (e) {
      d.current.setErrorText(about('keys', errorMessage(e)))
      // part of the sign-out may have happened: show what is true now
      await d.current.reloadStatus(true)
    } finally {
      setSigningOut(false)
      d.current.setBusy(false)
    }
  }

  return {
    readName,
    readAvatar,
    displayName,
    editingName,
    nameDraft,
    setNameDraft,
    avatarUrl,
    avatarInputRef,
    tokenNameCopied,
    signOutArmed,
    signingOut,
    startEditName,
    commitName,
    cancelEditName,
    pickAvatar,
    onAvatarFile,
    removeAvatar,
    copyTokenName,
    signOut,
  }
}

export type Account = ReturnType<typeof useAccount>

interface AvatarProps {
  avatarUrl: string | null
  hasKey: boolean
  onPick: () => void
  onClear?: () => void
}

export function AvatarButton({ avatarUrl, hasKey, onPick, onClear }: AvatarProps) {
  const look = avatarUrl ? 'image' : hasKey ? 'filled' : 'empty'
  return (
    <div className="avatar-wrap">
      <button className={`avatar ${look}`} title={translate('change_avatar')} aria-label={translate('change_avatar')} onClick={onPick}>
        {avatarUrl && <img src={avatarUrl} alt="" />}
      </button>
      {onClear && (
        <button
          className="avatar-clear"
          title={translate('remove_avatar')}
          aria-label={translate('remove_avatar')}
          onClick={(e) => {
            e.stopPropagation()
            onClear()
          }}
        >
          ×
        </button>
      )}
    </div>
  )
}

const icon = (children: ReactNode) => (
  <svg width="13" height="13" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5" aria-hidden="true">
    {children}
  </svg>
)
const CopyIcon = () => icon(<><rect x="5" y="5" width="8.5" height="8.5" rx="1.5" /><path d="M10.5 5V3.5A1.5 1.5 0 0 0 9 2H3.5A1.5 1.5 0 0 0 2 3.5V9A1.5 1.5 0 0 0 3.5 10.5H5" /></>)
const CheckIcon = () => icon(<path d="M3 8.5l3 3 7-7" strokeLinecap="round" strokeLinejoin="round" />)

interface HeaderProps {
  account: Account
  status: AppStatus
  usage: UsageView | null
  lang: Lang
  busy: boolean
  keyEntryShown: boolean
  // the usage panel, drawn under the expiry line
  usagePanel: ReactNode
}

export function AccountHeader({ account: a, status, usage, lang, busy, keyEntryShown, usagePanel }: HeaderProps) {
  const keyName = status.has_key && status.key_suffix ? `${KEY_DOTS}${status.key_suffix}` : null
  const shownName = a.displayName || status.account_email || keyName || translate('key_placeholder')
  const tokenName = usage?.token_name ?? ''
  return (
    <header>
      <div className="header-row">
        <div className="account">
          <AvatarButton
            avatarUrl={a.avatarUrl}
            hasKey={status.has_key}
            onPick={a.pickAvatar}
            onClear={a.avatarUrl ? a.removeAvatar : undefined}
          />
          <input ref={a.avatarInputRef} type="file" accept="image/png" hidden onChange={a.onAvatarFile} />
          {a.editingName ? (
            <input
              className="account-name-input"
              aria-label={translate('edit_name')}
              autoFocus
              placeholder={keyName ?? translate('name_placeholder')}
              value={a.nameDraft}
              onChange={(e) => a.setNameDraft(limitName(e.target.value))}
              onBlur={a.commitName}
              onKeyDown={(e) => {
                if (e.key === 'Enter') a.commitName()
                else if (e.key === 'Escape') a.cancelEditName()
              }}
            />
          ) : (
            <button className="account-name" title={translate('edit_name')} disabled={busy || !status.has_key} onClick={a.startEditName}>
              {shownName}
            </button>
          )}
          {status.has_key && !a.editingName && tokenName !== '' && (
            <button
              className={a.tokenNameCopied ? 'copy-id copied' : 'copy-id'}
              aria-label={translate('copy_key_id')}
              title={translate(a.tokenNameCopied ? 'copied' : 'copy_key_id')}
              onClick={() => a.copyTokenName(tokenName)}
            >
              {a.tokenNameCopied ? <CheckIcon /> : <CopyIcon />}
            </button>
          )}
        </div>
        {status.has_key && !keyEntryShown && !a.editingName && (
          <button
            className={a.signOutArmed ? 'ghost-link danger' : 'ghost-link'}
            title={translate('sign_out_hint')}
            disabled={busy || a.signingOut}
            onClick={() => void a.signOut()}
          >
            {translate(a.signingOut ? 'signing_out' : a.signOutArmed ? 'sign_out_confirm' : 'sign_out')}
          </button>
        )}
      </div>
      {status.has_key && usage?.expires_at != null && (
        <div className="expires-line">{fill(translate('expires_line'), { date: formatDate(usage.expires_at, lang) })}</div>
      )}
      {status.has_key && usage && usagePanel}
    </header>
  )
}

