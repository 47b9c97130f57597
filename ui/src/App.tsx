// The one screen: its shared state, the reload operations, the start-up sequence, the
// backend's events and the timers. The sections draw from this state in a fixed order.
import { useCallback, useEffect, useRef, useState } from 'react'
import { AccountHeader, useAccount } from './AccountHeader'
import { DiagnosticPanel, useDiagnostics } from './DiagnosticPanel'
import { isMacWindow, useAutoSize, useMonitorCap } from './autosize'
import { Footer, useUpdater } from './Footer'
import { INSTALL_REGION_BLOCKED_CODE, InstallPanel, type InstallState, useInstallLog } from './InstallPanel'
import { PasteKeyForm, ProbeLine, SavedKeyNotice, SignInCard, useKeyEntry } from './KeyEntry'
import { about, errorMessage, failedMessage, type Message, rawMessage, textMessage, type Topic } from './messages'
import { ConfigNotice, ErrorBar } from './Notices'
import { ProblemBanners, useBanners } from './ProblemBanners'
import type { AppStatus, EffectiveConfig, InstallDonePayload, InstallPlan, Probe, TestConnectionResult, Tool, UsageResult, UsageView } from './records'
import { invoke, listen, type UnlistenFn } from './shell'
import { takenPort, translate, useLanguage } from './texts'
import { applyTheme, loadTheme, nextTheme, type Theme } from './theme'
import { STATE_WATCH_MS, useTimeout } from './timers'
import { RestartNotice, ToolSwitches } from './ToolSwitches'
import { UsagePanel } from './UsagePanel'
import { loadPlanFlips, savePlanFlips, togglePlanFlip } from './usage'

export const USAGE_POLL_MS = 720_000
export const USAGE_POLL_JITTER_MS = 60_000
const SCREEN_LOADED_MARK = 'orvane:screen-loaded'

type Pair = [AppStatus, EffectiveConfig]

const TOOLS: Tool[] = ['codex', 'claude']
const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b)

export default function App() {
  const [lang] = useLanguage()
  const [theme, setTheme] = useState<Theme>(loadTheme)

  const [status, setStatus] = useState<AppStatus | null>(null)
  const [effectiveConfig, setEffectiveConfig] = useState<EffectiveConfig | null>(null)
  const [usage, setUsage] = useState<UsageView | null>(null)
  const [probe, setProbe] = useState<Probe | null>(null)
  const [appVersion, setAppVersion] = useState('')
  const [busy, setBusy] = useState(false)
  const [errorText, setErrorText] = useState<Message | null>(null)

  const [pasteFormOpen, setPasteFormOpen] = useState(false)

  const [switchingTool, setSwitchingTool] = useState<Tool | null>(null)
  const [restartNoticeTool, setRestartNoticeTool] = useState<Tool | null>(null)
  const [installState, setInstallState] = useState<InstallState>('idle')
  const [installCommand, setInstallCommand] = useState('')
  const { log: installLog, append: appendInstallLine, clear: clearInstallLog } = useInstallLog()
  const [installRegionBlocked, setInstallRegionBlocked] = useState(false)
  // The installer process runs (the panel may have been closed meanwhile).
  const [installerRunning, setInstallerRunning] = useState(false)

  const [refreshing, setRefreshing] = useState(false)
  const [flippedPlans, setFlippedPlans] = useState<Set<number>>(loadPlanFlips)

  const containerRef = useRef<HTMLElement | null>(null)
  const installLogRef = useRef<HTMLPreElement | null>(null)
  const planListRef = useRef<HTMLDivElement | null>(null)
  const usagePollTimer = useRef<number | null>(null)

  // The values event handlers and chained steps must read at the moment they run.
  const live = useRef({ status, effectiveConfig, refreshing: false, busy })
  live.current.status = status
  live.current.effectiveConfig = effectiveConfig
  live.current.busy = busy
  const alive = useRef(true)
  // Bumped when the key set changes (sign-out, a saved key): answers of calls started
  // before that are dropped.
  const generation = useRef(0)
  // One switch command at a time, whoever asks (a click or the tray).
  const switchInFlight = useRef(false)
  // Counts the reloads sent: a state-watch read that one overtook is not taken.
  const reloadsSent = useRef(0)

  useEffect(() => {
    alive.current = true
    return () => {
      alive.current = false
    }
  }, [])

  const current = (g: number) => alive.current && g === generation.current

  const reloadStatus = useCallback(async (quiet = false): Promise<Pair | null> => {
    reloadsSent.current++
    try {
      const pair = await Promise.all([invoke<AppStatus>('get_status'), invoke<EffectiveConfig>('get_effective_config')])
      if (!alive.current) return null
      live.current.status = pair[0]
      live.current.effectiveConfig = pair[1]
      setStatus(pair[0])
      setEffectiveConfig(pair[1])
      return pair
    } catch (e) {
      if (alive.current && !quiet) setErrorText(about('status', failedMessage('status_load_failed', e)))
      return null
    }
  }, [])

  // Keeps only the probe: the usage shown is the merged view of get_usage.
  const testConnection = useCallback(async (s: AppStatus | null, c: EffectiveConfig | null): Promise<void> => {
    if (!s?.has_key || !c) return
    const g = generation.current
    try {
      const r = await invoke<TestConnectionResult>('test_connection', { baseUrl: c.base_url })
      if (current(g)) setProbe(r)
    } catch (e) {
      if (current(g)) setProbe({ ok: false, status: null, error: String(e), usage: null })
    }
  }, [])

  const fetchUsage = useCallback(async (c: EffectiveConfig | null, forceRefresh = false): Promise<void> => {
    if (!c) return
    const g = generation.current
    try {
      const r = await invoke<UsageResult>('get_usage', { baseUrl: c.base_url, forceRefresh })
      if (!current(g)) return
      if (r.summary) setUsage(r.summary)
      if (r.error) setProbe({ ok: false, status: null, error: r.error, usage: null })
      else if (r.live) setProbe({ ok: true, status: 200, error: null, usage: null })
    } catch (e) {
      console.error('get_usage failed:', e)
    }
  }, [])

  const refreshUsage = useCallback(
    async (s: AppStatus | null = live.current.status, c: EffectiveConfig | null = live.current.effectiveConfig) => {
      if (!s?.has_key || !c || live.current.refreshing) return
      live.current.refreshing = true
      setRefreshing(true)
      try {
        await fetchUsage(c, true)
        await testConnection(s, c)
      } finally {
        live.current.refreshing = false
        if (alive.current) setRefreshing(false)
      }
    },
    [fetchUsage, testConnection],
  )

  // The first load, and its retry while the loading view shows an error.
  const loadScreen = useCallback(async () => {
    await invoke('refresh_remote_config').catch(() => {})
    const pair = await reloadStatus()
    if (!pair) return
    void testConnection(pair[0], pair[1])
    void fetchUsage(pair[1])
  }, [reloadStatus, testConnection, fetchUsage])

  // --- start-up, in the order the effects are declared ---
  useEffect(() => {
    applyTheme(theme)
  }, [theme])

  useEffect(() => {
    let cancelled = false
    invoke<string>('app_version')
      .then((v) => !cancelled && setAppVersion(v))
      .catch(() => !cancelled && setAppVersion('?'))
    return () => {
      cancelled = true
    }
  }, [])

  const keysChanged = useCallback(() => {
    generation.current++
  }, [])
  const signedOut = useRef<() => void>(() => {})
  const account = useAccount({
    busy,
    setBusy,
    setErrorText,
    reloadStatus,
    afterSignOut: () => signedOut.current(),
  })

  useEffect(() => {
    void loadScreen()
  }, [loadScreen])

  const banners = useBanners({ setErrorText, setStatus: (update) => setStatus(update) })
  const { detectEnvConflicts, detectStaleAuth, runHealthCheck } = banners
  useEffect(() => {
    let cancelled = false
    void detectEnvConflicts(() => cancelled)
    return () => {
      cancelled = true
    }
  }, [detectEnvConflicts])
  useEffect(() => {
    void detectStaleAuth()
    void runHealthCheck()
  }, [detectStaleAuth, runHealthCheck])

  // --- a status read that differs from the one shown: everything worded from it follows ---
  const takeStatus = useRef<(next: AppStatus) => void>(() => {})
  takeStatus.current = (next: AppStatus) => {
    const before = live.current.status
    // an error bar that this state answers goes
    const settled = (topic: Topic | undefined) =>
      topic === 'status' ||
      (before !== null &&
        ((topic === 'keys' && !same(next.keys, before.keys)) ||
          ((topic === 'codex' || topic === 'claude') && (next[topic].active !== before[topic].active || next[topic].installed !== before[topic].installed))))
    setErrorText((m) => (m && settled(m.topic) ? null : m))
    if (before && same(next, before)) return
    live.current.status = next
    setStatus(next)
    if (!before) return
    setRestartNoticeTool((t) => (t && !next[t].active ? null : t))
    const moved = TOOLS.filter((t) => !same(next[t], before[t]))
    if (moved.length > 0) void detectEnvConflicts(() => !alive.current, moved)
    void detectStaleAuth()
    void runHealthCheck()
    if (same(next.keys, before.keys)) return
    // has_key follows from the keys
    if (!next.has_key) {
      signedOut.current()
      return
    }
    keysChanged()
    setProbe(null)
    const c = live.current.effectiveConfig
    void testConnection(next, c)
    void fetchUsage(c)
  }

  // --- the switches ---
  // `wanted` is what a click on the shown switch asks for; the tray asks to flip what holds.
  // Either is judged on the status read now, not on the last one shown: another copy may
  // have switched meanwhile.
  const toggleTool = useCallback(
    async (tool: Tool, wanted?: boolean) => {
      if (switchInFlight.current || !live.current.status) return
      switchInFlight.current = true
      setBusy(true)
      setSwitchingTool(tool)
      try {
        let s: AppStatus
        reloadsSent.current++
        try {
          s = await invoke<AppStatus>('get_status')
        } catch (e) {
          if (alive.current) setErrorText(about('status', failedMessage('status_load_failed', e)))
          return
        }
        if (!alive.current) return
        takeStatus.current(s)
        const c = live.current.effectiveConfig
        if (!s.has_key || !c || !s[tool].installed) return
        const on = wanted ?? !s[tool].active
        // already so: nothing to send
        if (s[tool].active === on) return
        setErrorText(null)
        const answer = await invoke<AppStatus>(`deduzi_${tool}_${on ? 'on' : 'off'}`, on ? { baseUrl: c.base_url } : {})
        if (!alive.current) return
        live.current.status = answer
        setStatus(answer)
        setRestartNoticeTool(on ? tool : null)
        const pair = await reloadStatus()
        if (pair) {
          await testConnection(pair[0], pair[1])
          if (tool === 'codex') {
            void detectStaleAuth()
            // turning Codex off and on is what the proxy-port banner asks for: show what holds now
            void runHealthCheck()
          }
        }
      } catch (e) {
        if (!alive.current) return
        setErrorText(about(tool, errorMessage(e)))
        // what holds the port, where the health check can tell
        if (takenPort(String(e))) void runHealthCheck()
        // The backend may have saved part of the change: show what is true now.
        await reloadStatus(true)
      } finally {
        switchInFlight.current = false
        if (alive.current) {
          setBusy(false)
          setSwitchingTool(null)
        }
      }
    },
    [reloadStatus, testConnection, detectStaleAuth, runHealthCheck],
  )

  // --- the install panel ---
  const planClaudeInstall = useCallback(async () => {
    let plan: InstallPlan
    try {
      plan = await invoke<InstallPlan>('claude_install_plan')
    } catch (e) {
      setErrorText(rawMessage(e))
      return
    }
    if (!plan.supported) {
      setErrorText(textMessage('install_claude_unsupported'))
      return
    }
    setInstallCommand(plan.command)
    clearInstallLog()
    setInstallState('confirm')
  }, [])

  const runClaudeInstall = useCallback(async () => {
    clearInstallLog()
    setInstallRegionBlocked(false)
    setInstallState('running')
    setInstallerRunning(true)
    try {
      await invoke('install_claude_code')
    } catch (e) {
      if (!alive.current) return
      setErrorText(rawMessage(e))
      setInstallState('error')
      setInstallerRunning(false)
    }
  }, [])

  const resetInstall = useCallback(() => {
    setInstallState('idle')
    clearInstallLog()
    setInstallRegionBlocked(false)
  }, [])

  // --- the update check, the macOS window's monitor, then the backend's events ---
  const updater = useUpdater()
  const maxWindowHeight = useRef(1100)
  useMonitorCap(isMacWindow, maxWindowHeight)

  const handlers = useRef({ toggleTool, reloadStatus })
  handlers.current = { toggleTool, reloadStatus }

  useEffect(() => {
    let cancelled = false
    const unlistens: UnlistenFn[] = []
    const subscribe = <T,>(event: string, handle: (payload: T) => void) => {
      listen<T>(event, (e) => {
        if (!cancelled) handle(e.payload)
      })
        .then((unlisten) => (cancelled ? unlisten() : unlistens.push(unlisten)))
        .catch((e) => console.error(`listen ${event} failed:`, e))
    }
    // without a key the fresh status that toggleTool reads makes it do nothing
    const trayToggle = (tool: Tool) => void handlers.current.toggleTool(tool)
    subscribe('tray_toggle_codex', () => trayToggle('codex'))
    subscribe('tray_toggle_claude', () => trayToggle('claude'))
    subscribe<string>('claude-install-log', (line) => appendInstallLine(String(line)))
    subscribe<InstallDonePayload>('claude-install-done', (done) => {
      setInstallerRunning(false)
      if (done?.success) {
        setInstallState('idle')
        clearInstallLog()
        void handlers.current.reloadStatus()
      } else {
        setInstallRegionBlocked(done?.code === INSTALL_REGION_BLOCKED_CODE)
        setInstallState('error')
      }
    })
    return () => {
      cancelled = true
      for (const unlisten of unlistens) unlisten()
    }
  }, [])

  // --- the usage poll: only while a switch is on ---
  useEffect(() => {
    let cancelled = false
    const clear = () => {
      if (usagePollTimer.current !== null) window.clearTimeout(usagePollTimer.current)
      usagePollTimer.current = null
    }
    clear()
    if (!status?.has_key || !(status.codex.active || status.claude.active) || !effectiveConfig) return
    const arm = () => {
      usagePollTimer.current = window.setTimeout(
        () => {
          usagePollTimer.current = null
          void fetchUsage(effectiveConfig).finally(() => {
            if (!cancelled) arm()
          })
        },
        USAGE_POLL_MS + Math.random() * USAGE_POLL_JITTER_MS,
      )
    }
    arm()
    return () => {
      cancelled = true
      clear()
    }
  }, [status, effectiveConfig, fetchUsage])

  // --- the state watch: what another copy changed on disk is shown here too ---
  const screenLoaded = status !== null && effectiveConfig !== null
  const { readName, readAvatar } = account
  const watchStatus = useCallback(async () => {
    const before = live.current.status
    if (!before || live.current.busy || switchInFlight.current) return
    const reloads = reloadsSent.current
    const g = generation.current
    const reading = invoke<AppStatus>('get_status')
    // the name is not in the status: read beside it
    void readName().then((changed) => {
      if (!changed) return
      setErrorText((m) => (m?.topic === 'name' ? null : m))
      void readAvatar()
    })
    let next: AppStatus
    try {
      next = await reading
    } catch (e) {
      console.warn('state watch: get_status failed:', e)
      return
    }
    // An action of this window that ran meanwhile has the last word.
    if (!current(g) || reloadsSent.current !== reloads || live.current.status !== before || live.current.busy || switchInFlight.current)
      return
    takeStatus.current(next)
  }, [readName, readAvatar])

  const { start: armWatch, clear: disarmWatch } = useTimeout()
  useEffect(() => {
    if (!screenLoaded) return
    let cancelled = false
    // One read at a time, the next armed when it has finished.
    let reading = false
    const read = async () => {
      if (reading) return
      reading = true
      disarmWatch()
      try {
        await watchStatus()
      } finally {
        reading = false
        if (!cancelled) armWatch(STATE_WATCH_MS, () => void read())
      }
    }
    const onVisible = () => {
      if (document.visibilityState !== 'visible') return
      // what a status read cannot show: a proxy that died with another copy, a new avatar
      void runHealthCheck()
      void readAvatar()
      void read()
    }
    armWatch(STATE_WATCH_MS, () => void read())
    window.addEventListener('focus', onVisible)
    document.addEventListener('visibilitychange', onVisible)
    return () => {
      cancelled = true
      disarmWatch()
      window.removeEventListener('focus', onVisible)
      document.removeEventListener('visibilitychange', onVisible)
    }
  }, [screenLoaded, watchStatus, armWatch, disarmWatch, runHealthCheck, readAvatar])

  useAutoSize(isMacWindow, containerRef, planListRef, maxWindowHeight)

  // For the start-up benchmark: the first time the screen is past the loading view.
  useEffect(() => {
    if (screenLoaded && performance.getEntriesByName(SCREEN_LOADED_MARK).length === 0) performance.mark(SCREEN_LOADED_MARK)
  }, [screenLoaded])

  const keyEntryShown = status !== null && (!status.has_key || pasteFormOpen)
  const keyEntry = useKeyEntry({
    lang,
    busy,
    setBusy,
    setErrorText: (m) => setErrorText(about('keys', m)),
    setProbe,
    effectiveConfig: () => live.current.effectiveConfig,
    keyEntryShown,
    setPasteFormOpen,
    keysChanged,
    reloadStatus,
    refreshUsage,
  })
  signedOut.current = () => {
    keysChanged()
    setPasteFormOpen(false)
    setRestartNoticeTool(null)
    setUsage(null)
    setProbe(null)
    keyEntry.clearAfterSignOut()
  }
  const diagnostics = useDiagnostics(setErrorText)

  const onTogglePlan = useCallback((id: number) => {
    setFlippedPlans((flips) => {
      const next = togglePlanFlip(flips, id)
      savePlanFlips(next)
      return next
    })
  }, [])

  const retryFirstLoad = useCallback(() => {
    setErrorText(null)
    void loadScreen()
  }, [loadScreen])

  if (!status || !effectiveConfig) {
    return (
      <main className="container" ref={containerRef}>
        <p className="loading">{translate(errorText ? 'loading_failed' : 'loading')}</p>
        {errorText && <ErrorBar message={errorText} onDismiss={() => setErrorText(null)} onRetry={retryFirstLoad} />}
        {errorText && (
          <button className="ghost-link loading-diagnostics" onClick={diagnostics.openDiagnostics}>
            {translate('copy_diagnostic')}
          </button>
        )}
        <DiagnosticPanel dx={diagnostics} />
      </main>
    )
  }

  const notice = effectiveConfig.notice
  return (
    <main className="container" ref={containerRef}>
      {/* 1: account header with the expiry line and the usage panel */}
      <AccountHeader
        account={account}
        status={status}
        usage={usage}
        lang={lang}
        busy={busy}
        keyEntryShown={keyEntryShown}
        usagePanel={
          usage && (
            <UsagePanel
              usage={usage}
              lang={lang}
              refreshing={refreshing}
              onRefresh={() => void refreshUsage()}
              listRef={planListRef}
              flippedPlans={flippedPlans}
              onTogglePlan={onTogglePlan}
            />
          )
        }
      />
      {/* 2-8: problem banners, their success notes, the drift banner */}
      <ProblemBanners b={banners} status={status} lang={lang} switchesShown={!keyEntryShown && status.has_key} />
      {/* 9 */}
      <DiagnosticPanel dx={diagnostics} />
      {typeof notice === 'string' && notice !== '' && <ConfigNotice text={notice} />}
      {keyEntryShown && <SignInCard k={keyEntry} busy={busy} />}
      {keyEntryShown && (
        <PasteKeyForm k={keyEntry} busy={busy} hasKey={status.has_key} pasteFormOpen={pasteFormOpen} onClose={() => setPasteFormOpen(false)} />
      )}
      <ProbeLine probe={probe} refreshing={refreshing} onRetry={() => void refreshUsage()} />
      {!keyEntryShown && <SavedKeyNotice vendor={keyEntry.savedVendor} />}
      {!keyEntryShown && status.has_key && (
        <ToolSwitches
          status={status}
          busy={busy}
          switchingTool={switchingTool}
          installBusy={installerRunning}
          onPasteKey={() => setPasteFormOpen(true)}
          onToggle={(tool) => void toggleTool(tool, !status[tool].active)}
          onInstall={() => void planClaudeInstall()}
        />
      )}
      {!keyEntryShown && status.has_key && installState !== 'idle' && (
        <InstallPanel
          state={installState}
          command={installCommand}
          log={installLog}
          regionBlocked={installRegionBlocked}
          logRef={installLogRef}
          onRun={() => void runClaudeInstall()}
          onReset={resetInstall}
        />
      )}
      {!keyEntryShown && restartNoticeTool && <RestartNotice tool={restartNoticeTool} />}
      {errorText && <ErrorBar message={errorText} onDismiss={() => setErrorText(null)} />}
      <Footer
        appVersion={appVersion}
        lang={lang}
        theme={theme}
        onTheme={() => setTheme(nextTheme)}
        onDiagnostics={diagnostics.openDiagnostics}
        updater={updater}
      />
    </main>
  )
}
