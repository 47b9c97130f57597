// Key entry: the sign-in card with its poll, the key form, the probe error line and the
// saved-key notice, and the operations behind them.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react'
import { connectUrlIn, PORTAL_BASE_URL } from './portal'
import type { AppStatus, EffectiveConfig, Probe, TestConnectionResult } from './records'
import { invoke, openUrl } from './shell'
import { errorMessage, type Message } from './messages'
import { getLanguage, isRetryableError, type Lang, type TextKey, translate, translateError } from './texts'

export const LOGIN_FAILURE_NOTICE_AT = 3
// The poll's wait: the portal's interval, at least a second, and never past what a browser
// timer holds (a longer delay fires at once) nor past the sign-in's deadline.
export const LOGIN_POLL_MIN_MS = 1_000
export const TIMER_MAX_MS = 2 ** 31 - 1

export function loginPollWaitMs(intervalSeconds: number, msLeft: number): number {
  const wait = Math.min(intervalSeconds * 1000, TIMER_MAX_MS, msLeft)
  return wait >= LOGIN_POLL_MIN_MS ? wait : LOGIN_POLL_MIN_MS
}

export interface LoginStartView {
  user_code: string
  connect_url: string
  expires_in: number
  interval: number
}

type LoginPollView = { status: 'pending' } | { status: 'expired' } | { status: 'approved'; email: string | null; vendors: string[] }

type Pair = [AppStatus, EffectiveConfig]

export interface KeyEntryDeps {
  lang: Lang
  busy: boolean
  setBusy: (b: boolean) => void
  setErrorText: (m: Message | null) => void
  setProbe: (p: Probe | null) => void
  effectiveConfig: () => EffectiveConfig | null
  keyEntryShown: boolean
  setPasteFormOpen: (open: boolean) => void
  // the stored keys changed: answers of calls started before are dropped
  keysChanged: () => void
  reloadStatus: () => Promise<Pair | null>
  refreshUsage: (s: AppStatus, c: EffectiveConfig) => Promise<void>
}

// Only addresses of the portal go to the browser.
export function isConnectUrl(url: string): boolean {
  return url.startsWith('https://') || url.startsWith(`${PORTAL_BASE_URL}/`)
}

function showInBrowser(url: string) {
  if (!isConnectUrl(url)) {
    console.error('sign-in: refusing to open', url)
    return
  }
  openUrl(url).catch((e) => console.error('open_url failed:', e))
}

export function useKeyEntry(deps: KeyEntryDeps) {
  const [pendingLogin, setPendingLogin] = useState<LoginStartView | null>(null)
  // the text of the card's message line, worded at render
  const [signInMessage, setSignInMessage] = useState<TextKey | null>(null)
  const [signInStarting, setSignInStarting] = useState(false)
  const [keyInput, setKeyInput] = useState('')
  const [savedVendor, setSavedVendor] = useState<'claude' | 'codex' | null>(null)
  const d = useRef(deps)
  d.current = deps
  const startSeq = useRef(0)
  const alive = useRef(true)
  useEffect(() => {
    alive.current = true
    return () => {
      alive.current = false
    }
  }, [])

  const approved = useCallback(async (vendors: string[]) => {
    d.current.keysChanged()
    const pair = await d.current.reloadStatus()
    if (pair) await d.current.refreshUsage(pair[0], pair[1])
    return vendors
  }, [])

  const startSignIn = async () => {
    if (signInStarting) return
    const seq = ++startSeq.current
    d.current.setErrorText(null)
    setSignInMessage(null)
    setSignInStarting(true)
    try {
      const view = await invoke<LoginStartView>('login_start', { locale: d.current.lang })
      if (!alive.current || seq !== startSeq.current) return
      setPendingLogin(view)
      showInBrowser(view.connect_url)
    } catch (e) {
      if (alive.current && seq === startSeq.current) d.current.setErrorText(errorMessage(e))
    } finally {
      if (alive.current && seq === startSeq.current) setSignInStarting(false)
    }
  }

  const cancelSignIn = useCallback(() => {
    startSeq.current++
    setSignInStarting(false)
    setPendingLogin(null)
    invoke('login_cancel').catch((e) => console.error('login_cancel failed:', e))
  }, [])

  // The poll: a chain of single-shot timers that ends with the sign-in.
  useEffect(() => {
    if (!pendingLogin) return
    let torn = false
    let timer: number | null = null
    const deadline = Date.now() + pendingLogin.expires_in * 1000
    let failures = 0
    const schedule = () => {
      timer = window.setTimeout(step, loginPollWaitMs(pendingLogin.interval, deadline - Date.now()))
    }
    const step = async () => {
      timer = null
      if (torn) return
      if (Date.now() > deadline) {
        setPendingLogin(null)
        setSignInMessage('sign_in_expired')
        return
      }
      let answer: LoginPollView
      try {
        answer = await invoke<LoginPollView>('login_poll')
      } catch (e) {
        if (torn) return
        console.error('login_poll:', e)
        failures++
        if (failures >= LOGIN_FAILURE_NOTICE_AT)
          setSignInMessage(String(e).startsWith('server_error') ? 'sign_in_retrying_server' : 'sign_in_retrying_network')
        schedule()
        return
      }
      if (torn) {
        // the keys are stored even though the card has gone
        if (answer.status === 'approved' && alive.current) void approved(answer.vendors)
        return
      }
      if (failures >= LOGIN_FAILURE_NOTICE_AT) setSignInMessage(null)
      failures = 0
      if (answer.status === 'approved') {
        setPendingLogin(null)
        d.current.setPasteFormOpen(false)
        setSignInMessage(answer.vendors.length === 0 ? 'signed_in_no_plan' : null)
        void approved(answer.vendors)
      } else if (answer.status === 'expired') {
        setPendingLogin(null)
        setSignInMessage('sign_in_expired')
      } else {
        schedule()
      }
    }
    schedule()
    return () => {
      torn = true
      if (timer !== null) window.clearTimeout(timer)
    }
  }, [pendingLogin, approved])

  // When key entry closes, a sign-in still waiting is given up.
  useEffect(() => {
    if (!deps.keyEntryShown && pendingLogin) cancelSignIn()
  }, [deps.keyEntryShown, pendingLogin, cancelSignIn])

  const saveKey = async () => {
    const key = keyInput.trim()
    const c = d.current.effectiveConfig()
    if (key === '' || !c || d.current.busy) return
    d.current.setBusy(true)
    d.current.setErrorText(null)
    d.current.setProbe(null)
    try {
      const r = await invoke<{ vendor: 'claude' | 'codex' }>('validate_and_save_api_key', { baseUrl: c.base_url, key })
      d.current.keysChanged()
      setSavedVendor(r.vendor)
      setKeyInput('')
      d.current.setPasteFormOpen(false)
      await invoke('refresh_remote_config').catch(() => {})
      const pair = await d.current.reloadStatus()
      if (!pair) return
      const probe = await invoke<TestConnectionResult>('test_connection', { baseUrl: c.base_url })
      d.current.setProbe(probe)
      await d.current.refreshUsage(pair[0], pair[1])
    } catch (e) {
      d.current.setErrorText(errorMessage(e))
    } finally {
      d.current.setBusy(false)
    }
  }

  const clearAfterSignOut = () => setSavedVendor(null)

  return {
    pendingLogin,
    signInMessage,
    signInStarting,
    keyInput,
    setKeyInput,
    savedVendor,
    startSignIn,
    cancelSignIn,
    saveKey,
    clearAfterSignOut,
  }
}

export type KeyEntry = ReturnType<typeof useKeyEntry>

export function SignInCard({ k, busy }: { k: KeyEntry; busy: boolean }) {
  const p = k.pendingLogin
  return (
    <section className="card sign-in">
      {p === null ? (
        <>
          <h2>{translate('sign_in_heading')}</h2>
          <p className="paste-hint">{translate('sign_in_hint')}</p>
          <button className="primary" disabled={busy || k.signInStarting} onClick={() => void k.startSignIn()}>
            {translate('sign_in_cta')}
          </button>
        </>
      ) : (
        <>
          <h2>{translate('sign_in_waiting')}</h2>
          <div className="sign-in-code">{p.user_code}</div>
          <p className="paste-hint">{translate('sign_in_code_hint')}</p>
          <div className="row">
            <button className="ghost-link" onClick={() => showInBrowser(connectUrlIn(p.connect_url, getLanguage()))}>
              {translate('sign_in_reopen')}
            </button>
            <button className="ghost-link" onClick={k.cancelSignIn}>
              {translate('cancel')}
            </button>
          </div>
        </>
      )}
      {k.signInMessage && <p className="paste-hint">{translate(k.signInMessage)}</p>}
    </section>
  )
}

interface PasteProps {
  k: KeyEntry
  busy: boolean
  hasKey: boolean
  pasteFormOpen: boolean
  onClose: () => void
}

export function PasteKeyForm({ k, busy, hasKey, pasteFormOpen, onClose }: PasteProps) {
  const empty = k.keyInput.trim() === ''
  const field = useRef<HTMLInputElement | null>(null)
  // The field takes the focus when the user opened the form, or when the control that had it
  // went with the screen it was on; a focus that is still on the screen stays where it is.
  useLayoutEffect(() => {
    const at = document.activeElement
    if (pasteFormOpen || !at || at === document.body) field.current?.focus()
  }, [])
  return (
    <section className="card paste-form">
      <h2>{translate('paste_heading_or')}</h2>
      <p className="paste-hint">{translate('paste_vendor_hint')}</p>
      <div className="row">
        <input
          type="password"
          placeholder="sk-..."
          ref={field}
          value={k.keyInput}
          disabled={busy}
          onChange={(e) => k.setKeyInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void k.saveKey()
          }}
        />
        <button className="primary" disabled={busy || empty} onClick={() => void k.saveKey()}>
          {translate(busy ? 'testing' : 'save_test')}
        </button>
      </div>
      {hasKey && pasteFormOpen && (
        <button
          className="cancel-link"
          disabled={busy}
          onClick={() => {
            k.setKeyInput('')
            onClose()
          }}
        >
          {translate('cancel')}
        </button>
      )}
    </section>
  )
}

export function ProbeLine({ probe, refreshing, onRetry }: { probe: Probe | null; refreshing: boolean; onRetry: () => void }) {
  if (!probe || probe.ok) return null
  const error = probe.error ?? ''
  return (
    <section className="probe bad">
      {translateError(error)}
      {isRetryableError(error) && (
        <button className="ghost-link probe-retry" disabled={refreshing} onClick={onRetry}>
          {translate('retry')}
        </button>
      )}
    </section>
  )
}

export function SavedKeyNotice({ vendor }: { vendor: 'claude' | 'codex' | null }) {
  if (!vendor) return null
  return <section className="saved-key-notice">{translate(vendor === 'claude' ? 'saved_as_claude' : 'saved_as_codex')}</section>
}
