// The footer: brand mark, help, the diagnostic panel, theme, language, and the version or
// the update pill; and the update check behind it.
import { type ReactNode, useCallback, useEffect, useRef, useState } from 'react'
import { helpUrl, type Lang } from './portal'
import { checkForUpdate, downloadAndInstall, openUrl, restartApp, type Update } from './shell'
import { setLanguage, type TextKey, translate } from './texts'
import type { Theme } from './theme'
import { useTimeout } from './timers'

export const UPDATE_CHECK_INTERVAL_MS = 86_400_000
export const UPDATE_CONFIRM_MS = 8_000
// The confirm button appears under the pointer that pressed the pill: a double click
// must not install at once.
export const UPDATE_CONFIRM_GRACE_MS = 500

export function useUpdater() {
  const [update, setUpdate] = useState<Update | null>(null)
  const [updateArmed, setUpdateArmed] = useState(false)
  const [updateInstalling, setUpdateInstalling] = useState(false)
  const armedAt = useRef(0)
  const installing = useRef(false)
  const confirmTimer = useTimeout()
  const alive = useRef(true)

  useEffect(() => {
    alive.current = true
    let cancelled = false
    const check = () => {
      checkForUpdate()
        .then((u) => {
          if (!cancelled && u) setUpdate(u)
        })
        .catch((e) => console.warn('update check failed:', e))
    }
    check()
    const id = window.setInterval(check, UPDATE_CHECK_INTERVAL_MS)
    return () => {
      cancelled = true
      alive.current = false
      window.clearInterval(id)
    }
  }, [])

  const { start: startConfirm, clear: clearConfirm } = confirmTimer
  useEffect(() => {
    if (updateArmed && !updateInstalling) startConfirm(UPDATE_CONFIRM_MS, () => setUpdateArmed(false))
    else clearConfirm()
  }, [updateArmed, updateInstalling, startConfirm, clearConfirm])

  const arm = () => {
    armedAt.current = performance.now()
    setUpdateArmed(true)
  }

  const installUpdate = useCallback(async () => {
    if (!update || installing.current) return
    if (performance.now() - armedAt.current < UPDATE_CONFIRM_GRACE_MS) return
    installing.current = true
    setUpdateInstalling(true)
    try {
      await downloadAndInstall(update)
      await restartApp()
    } catch (e) {
      console.error('update install failed:', e)
      installing.current = false
      if (alive.current) {
        setUpdateInstalling(false)
        setUpdateArmed(false)
      }
    }
  }, [update])

  return { update, updateArmed, updateInstalling, arm, installUpdate }
}

export type Updater = ReturnType<typeof useUpdater>

const icon = (children: ReactNode) => (
  <svg width="13" height="13" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.5" aria-hidden="true">
    {children}
  </svg>
)

const HelpIcon = () =>
  icon(
    <>
      <circle cx="8" cy="8" r="6.25" />
      <path d="M6.2 6.3a1.9 1.9 0 1 1 2.6 1.8c-.5.2-.8.6-.8 1.1v.5" strokeLinecap="round" />
      <circle cx="8" cy="11.6" r=".5" fill="currentColor" stroke="none" />
    </>,
  )

const WrenchIcon = () =>
  icon(
    <path
      d="M10.5 2.2a3.5 3.5 0 0 0-4.2 4.6L2.4 10.7a1.3 1.3 0 0 0 1.9 1.9l3.9-3.9a3.5 3.5 0 0 0 4.6-4.2l-2 2-1.8-.4-.4-1.8z"
      strokeLinejoin="round"
    />,
  )

const THEME_ICONS: Record<Theme, () => ReactNode> = {
  light: () =>
    icon(
      <>
        <circle cx="8" cy="8" r="3" />
        <path d="M8 1.5v1.5M8 13v1.5M1.5 8H3M13 8h1.5M3.4 3.4l1 1M11.6 11.6l1 1M3.4 12.6l1-1M11.6 4.4l1-1" strokeLinecap="round" />
      </>,
    ),
  dark: () => icon(<path d="M13 9.5A5.5 5.5 0 0 1 6.5 3a5.5 5.5 0 1 0 6.5 6.5z" strokeLinejoin="round" />),
  system: () =>
    icon(
      <>
        <circle cx="8" cy="8" r="6" />
        <path d="M8 2a6 6 0 0 1 0 12z" fill="currentColor" />
      </>,
    ),
}

// The theme button's texts, by the theme shown.
export const THEME_TEXTS: Record<Theme, { label: TextKey; title: TextKey }> = {
  system: { label: 'theme_label_system', title: 'theme_title_system' },
  light: { label: 'theme_label_light', title: 'theme_title_light' },
  dark: { label: 'theme_label_dark', title: 'theme_title_dark' },
}

interface FooterProps {
  appVersion: string
  lang: Lang
  theme: Theme
  onTheme: () => void
  onDiagnostics: () => void
  updater: Updater
}

export function Footer({ appVersion, lang, theme, onTheme, onDiagnostics, updater: u }: FooterProps) {
  const ThemeIcon = THEME_ICONS[theme]
  let versionElement
  if (!u.update) {
    versionElement = <span className="version">v{appVersion}</span>
  } else if (!u.updateArmed) {
    versionElement = (
      <button
        className="update-pill"
        title={`${translate('update_available')} · v${u.update.version}`}
        aria-label={`${translate('update_available')} v${u.update.version}`}
        onClick={u.arm}
      >
        ↑ v{u.update.version}
      </button>
    )
  } else {
    versionElement = (
      <button
        className="update-confirm"
        title={`${translate('install_and_restart')} · v${u.update.version}`}
        aria-label={`${translate('install_and_restart')} v${u.update.version}`}
        disabled={u.updateInstalling}
        onClick={() => void u.installUpdate()}
      >
        {translate(u.updateInstalling ? 'updating' : 'install_and_restart')}
      </button>
    )
  }
  return (
    <footer>
      <span className="brand-mark">{translate('app_name')}</span>
      <div className="footer-right">
        <button
          className="help-toggle"
          aria-label={translate('help_link')}
          title={translate('help_link')}
          onClick={() => openUrl(helpUrl(lang)).catch((e) => console.error('open_url failed:', e))}
        >
          <HelpIcon />
        </button>
        <button className="diagnostic-toggle" aria-label={translate('copy_diagnostic')} title={translate('copy_diagnostic')} onClick={onDiagnostics}>
          <WrenchIcon />
        </button>
        <button className="theme-toggle" aria-label={translate(THEME_TEXTS[theme].label)} title={translate(THEME_TEXTS[theme].title)} onClick={onTheme}>
          <ThemeIcon />
        </button>
        <button
          className="lang-toggle"
          aria-label={translate('language_toggle')}
          title={lang === 'en' ? '切换到中文' : 'Switch to English'}
          onClick={() => setLanguage(lang === 'en' ? 'zh' : 'en')}
        >
          {lang === 'en' ? '中' : 'EN'}
        </button>
        {versionElement}
      </div>
    </footer>
  )
}
