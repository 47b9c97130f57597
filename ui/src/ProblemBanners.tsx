// The problem banners (environment, stale key, health, drift) with their success notes,
// their loaders and their fixes.
import { type MouseEvent, useCallback, useRef, useState } from 'react'
import { envGuideUrl, type Lang } from './portal'
import type { AppStatus, EnvConflict, HealthIssue, RepairResult, StaleCodexAuth, Tool } from './records'
import { failedMessage, type Message, textMessage } from './messages'
import { invoke, openUrl } from './shell'
import { fill, getLanguage, translate, type TextKey, wordCode } from './texts'
import { switchOffered } from './ToolSwitches'
import { useTimeout } from './timers'

export const NOTE_MS = 4_000

const HEALTH_KIND_TEXTS: Record<string, TextKey> = {
  proxy_down: 'health_kind_proxy_down',
  proxy_foreign: 'health_kind_proxy_foreign',
  remote_url_override: 'health_kind_remote_url_override',
  untrusted_cached_base_url: 'health_kind_untrusted_cached_base_url',
  recovery_record_left: 'health_kind_recovery_record_left',
}

export function healthKindLabel(kind: string): string {
  return Object.hasOwn(HEALTH_KIND_TEXTS, kind) ? translate(HEALTH_KIND_TEXTS[kind]) : kind
}

// The kinds a repair is asked for: the fixable ones, each once, in order of first sight.
export function repairKinds(issues: HealthIssue[]): string[] {
  return [...new Set(issues.filter((i) => i.fixable).map((i) => i.kind))]
}

// What a fix of the environment left to the user: lines it could not edit safely, and the
// running session it could not reach. Null when it left nothing. Kept as the backend's
// codes and data, so that it is worded in the language shown at each render.
export interface EnvFixLeftovers {
  kept: { varName: string; sourcePath: string; reason: string; reasonCode: string | null }[]
  session: { stillSet: string[]; managerAnswered: boolean | null; notice: string | null } | null
  // every line it was asked about was kept: "Removed." would be untrue
  nothingRemoved: boolean
}

export function envFixLeftovers(result: unknown): EnvFixLeftovers | null {
  const r = (typeof result === 'object' && result !== null ? result : {}) as Record<string, unknown>
  const kept = (Array.isArray(r.kept) ? r.kept : [])
    .filter((k): k is Record<string, unknown> => typeof k === 'object' && k !== null)
    .map((k) => ({
      varName: String(k.varName ?? ''),
      sourcePath: String(k.sourcePath ?? ''),
      reason: String(k.reason ?? ''),
      reasonCode: typeof k.reasonCode === 'string' ? k.reasonCode : null,
    }))
  const stillSet = (Array.isArray(r.sessionStillSet) ? r.sessionStillSet : []).filter((n): n is string => typeof n === 'string')
  const notice = typeof r.sessionNotice === 'string' && r.sessionNotice !== '' ? r.sessionNotice : null
  const managerAnswered = typeof r.sessionManagerAnswered === 'boolean' ? r.sessionManagerAnswered : null
  const session = stillSet.length > 0 || notice !== null ? { stillSet, managerAnswered, notice } : null
  if (kept.length === 0 && session === null) return null
  const removed = Array.isArray(r.removed) ? r.removed.length : 0
  return { kept, session, nothingRemoved: kept.length > 0 && removed === 0 }
}

const KEPT_REASON_TEXTS: Record<string, TextKey> = {
  here_document: 'env_kept_here_document',
  continued_line: 'env_kept_continued_line',
  continues_list: 'env_kept_continues_list',
  in_block: 'env_kept_in_block',
  not_simple: 'env_kept_not_simple',
  syntax_check: 'env_kept_syntax_check',
  read_only: 'env_kept_read_only',
  unplaced: 'env_kept_unplaced',
}

// A known code in the current language; else the backend's own text.
export function keptReasonText(k: { reason: string; reasonCode: string | null }): string {
  return k.reasonCode !== null && Object.hasOwn(KEPT_REASON_TEXTS, k.reasonCode) ? translate(KEPT_REASON_TEXTS[k.reasonCode]) : k.reason
}

// The session's variables and whether a service manager answered, in words; a record
// without those facts shows the backend's notice.
export function sessionNoticeText(session: EnvFixLeftovers['session']): string | null {
  if (session === null) return null
  if (session.stillSet.length > 0 && session.managerAnswered !== null)
    return fill(translate(session.managerAnswered ? 'env_session_refused' : 'env_session_no_manager'), { names: session.stillSet.join(', ') })
  return session.notice
}

type DetailArgs = Record<string, unknown>
// A coded detail's text from its facts; null when the facts it needs are missing.
type DetailWording = (a: DetailArgs) => string | null

const ISSUE_DETAILS: Record<string, DetailWording> = {
  process_env: (a) => (typeof a.value === 'string' ? fill(translate('health_detail_process_env'), { value: a.value }) : null),
  needs_admin: (a) =>
    typeof a.entry === 'string' && typeof a.file === 'string'
      ? fill(translate('health_detail_needs_admin'), { entry: a.entry, file: a.file })
      : null,
}

// What a repair of the overrides left in force: the backup of what it did remove, each
// line it had to keep and why, and the files that need an administrator.
function overridesLeftText(a: DetailArgs): string | null {
  if (typeof a.backupPath !== 'string' || !Array.isArray(a.kept) || !Array.isArray(a.adminFiles)) return null
  const parts: string[] = []
  if (a.backupPath !== '') parts.push(fill(translate('health_repair_backup'), { path: a.backupPath }))
  for (const k of a.kept) {
    if (typeof k !== 'object' || k === null) continue
    const line = k as Record<string, unknown>
    const reason = keptReasonText({ reason: String(line.reason ?? ''), reasonCode: typeof line.reasonCode === 'string' ? line.reasonCode : null })
    parts.push(fill(translate('health_repair_line_left'), { source: String(line.sourcePath ?? ''), reason }))
  }
  const files = a.adminFiles.filter((f): f is string => typeof f === 'string')
  if (files.length > 0) parts.push(fill(translate('health_repair_needs_admin'), { files: files.join(', ') }))
  return parts.join('; ')
}

const REPAIR_DETAILS: Record<string, DetailWording> = {
  no_gateway_url: () => translate('health_repair_no_gateway_url'),
  process_env_only: () => translate('health_repair_process_env_only'),
  not_repairable: () => translate('health_repair_not_repairable'),
  overrides_left: overridesLeftText,
}

// A known code in the current language; else the backend's own text.
function wordedDetail(table: Record<string, DetailWording>, r: { detail: string; detailCode?: unknown; detailArgs?: unknown }): string {
  const { detailCode: code, detailArgs: args } = r
  if (typeof code !== 'string' || !Object.hasOwn(table, code) || typeof args !== 'object' || args === null) return r.detail
  return table[code](args as DetailArgs) ?? r.detail
}

// Where the issue was found: for a port held by another program, who holds it, worded here.
export function healthIssueSource(issue: HealthIssue): string {
  const h = issue.holder
  if (issue.kind !== 'proxy_foreign' || typeof h !== 'object' || h === null || typeof h.address !== 'string')
    return wordedDetail(ISSUE_DETAILS, issue)
  if (typeof h.program === 'string' && typeof h.pid === 'number')
    return fill(translate('health_port_held_by'), { address: h.address, program: h.program, pid: h.pid })
  return fill(translate('health_port_held_unseen'), { address: h.address })
}

// Why a repair failed, in the current language where the backend gave a code.
export function repairDetailText(result: RepairResult): string {
  return wordedDetail(REPAIR_DETAILS, result)
}

export function driftToolNames(tools: string[]): string {
  return tools.map((t) => translate(t === 'codex' ? 'tool_codex' : 'tool_claude_code')).join(', ')
}

// The backend's own sentences may end without a mark.
function asSentence(text: string): string {
  const t = text.trim()
  return t === '' || /[.!?。！？]$/.test(t) ? t : `${t}.`
}

function joinSentences(a: string, b: string): string {
  return getLanguage() === 'zh' ? `${a}${b}` : `${a} ${b}`
}

// The drift banner's lines: the tools reverted outside the app in one, then one per tool
// that is off for a reason of its own (a resume at start that failed), its code worded. The
// lines ask to switch a tool on again only where the screen shows that tool's switch.
export function driftLines(tools: string[], reasons: Record<string, string> | undefined, canSwitch: (tool: string) => boolean): string[] {
  const reverted = tools.filter((t) => !reasons?.[t])
  const body = reverted.every(canSwitch) ? 'drift_recovered_body' : 'drift_recovered_body_no_switch'
  const lines = reverted.length > 0 ? [fill(translate(body), { tools: driftToolNames(reverted) })] : []
  for (const t of tools) {
    const reason = reasons?.[t]
    if (!reason) continue
    const line = fill(translate('drift_resume_failed'), { tool: driftToolNames([t]), reason: asSentence(wordCode(reason)) })
    lines.push(canSwitch(t) ? joinSentences(line, translate('drift_resume_again')) : line)
  }
  return lines
}

export interface BannerDeps {
  setErrorText: (m: Message | null) => void
  setStatus: (update: (s: AppStatus | null) => AppStatus | null) => void
}

const NO_CONFLICTS: Record<Tool, EnvConflict[]> = { claude: [], codex: [] }

export function useBanners(deps: BannerDeps) {
  // by tool, so that one tool's check can run again on its own
  const [envByTool, setEnvByTool] = useState<Record<Tool, EnvConflict[]>>(NO_CONFLICTS)
  const envConflicts = [...envByTool.claude, ...envByTool.codex]
  const [envBannerDismissed, setEnvBannerDismissed] = useState(false)
  const [envFixing, setEnvFixing] = useState(false)
  const [envFixSuccess, setEnvFixSuccess] = useState(false)
  const [envFixLeft, setEnvFixLeft] = useState<EnvFixLeftovers | null>(null)
  const [staleAuth, setStaleAuth] = useState<StaleCodexAuth | null>(null)
  const [staleBannerDismissed, setStaleBannerDismissed] = useState(false)
  const [staleFixing, setStaleFixing] = useState(false)
  const [staleFixSuccess, setStaleFixSuccess] = useState(false)
  const [healthIssues, setHealthIssues] = useState<HealthIssue[]>([])
  const [healthBannerDismissed, setHealthBannerDismissed] = useState(false)
  const [healthFixing, setHealthFixing] = useState(false)
  const [healthFixSuccess, setHealthFixSuccess] = useState(false)
  const envNote = useTimeout()
  const staleNote = useTimeout()
  const healthNote = useTimeout()
  const d = useRef(deps)
  d.current = deps
  // in-flight flags that a second press sees at once
  const fixing = useRef({ env: false, stale: false, health: false })
  // Each check counts the reads it sent: only the answer of the last one is shown.
  const sent = useRef({ claude: 0, codex: 0, stale: 0, health: 0 })

  const detectEnvConflicts = useCallback(async (cancelled: () => boolean, tools: Tool[] = ['claude', 'codex']) => {
    const seqs = tools.map((t) => ++sent.current[t])
    try {
      const lists = await Promise.all(tools.map((app) => invoke<EnvConflict[]>('detect_env_conflicts', { app })))
      if (cancelled()) return
      setEnvByTool((by) => {
        const next = { ...by }
        tools.forEach((t, i) => {
          if (seqs[i] === sent.current[t]) next[t] = lists[i]
        })
        return next
      })
    } catch (e) {
      console.error('detect_env_conflicts failed:', e)
    }
  }, [])

  // What it found and showed; undefined when it failed or a later check overtook it.
  const detectStaleAuth = useCallback(async (): Promise<StaleCodexAuth | null | undefined> => {
    const seq = ++sent.current.stale
    try {
      const found = await invoke<StaleCodexAuth | null>('detect_stale_codex_auth')
      if (seq !== sent.current.stale) return undefined
      setStaleAuth(found)
      return found
    } catch (e) {
      console.error('detect_stale_codex_auth failed:', e)
      return undefined
    }
  }, [])

  const runHealthCheck = useCallback(async () => {
    const seq = ++sent.current.health
    try {
      const issues = await invoke<HealthIssue[]>('health_check')
      if (seq === sent.current.health) setHealthIssues(issues)
    } catch (e) {
      console.error('health_check failed:', e)
    }
  }, [])

  const fixEnvConflicts = async () => {
    if (envConflicts.length === 0 || fixing.current.env) return
    fixing.current.env = true
    setEnvFixing(true)
    try {
      const left = envFixLeftovers(await invoke<unknown>('fix_env_conflicts', { conflicts: envConflicts }))
      sent.current.claude++
      sent.current.codex++
      setEnvByTool(NO_CONFLICTS)
      setEnvFixLeft(left)
      if (left?.nothingRemoved) {
        envNote.clear()
        setEnvFixSuccess(false)
      } else {
        setEnvFixSuccess(true)
        envNote.start(NOTE_MS, () => setEnvFixSuccess(false))
      }
    } catch (e) {
      console.error('fix_env_conflicts failed:', e)
      d.current.setErrorText(failedMessage('env_conflict_fix_failed', e))
    } finally {
      fixing.current.env = false
      setEnvFixing(false)
    }
  }

  const fixStaleAuth = async () => {
    if (!staleAuth || fixing.current.stale) return
    fixing.current.stale = true
    setStaleFixing(true)
    try {
      const r = await invoke<{ backupPath: string | null }>('fix_stale_codex_auth')
      if (r?.backupPath) {
        sent.current.stale++
        setStaleAuth(null)
        setStaleFixSuccess(true)
        staleNote.start(NOTE_MS, () => setStaleFixSuccess(false))
      } else {
        // It removed nothing: the banner goes only if the check no longer finds the key.
        const found = await detectStaleAuth()
        if (found !== null) d.current.setErrorText(textMessage(found === undefined ? 'stale_auth_fix_failed' : 'stale_auth_fix_nothing'))
      }
    } catch (e) {
      console.error('fix_stale_codex_auth failed:', e)
      d.current.setErrorText(failedMessage('stale_auth_fix_failed', e))
    } finally {
      fixing.current.stale = false
      setStaleFixing(false)
    }
  }

  const repairHealth = async () => {
    const kinds = repairKinds(healthIssues)
    if (kinds.length === 0 || fixing.current.health) return
    fixing.current.health = true
    setHealthFixing(true)
    try {
      const results = await invoke<RepairResult[]>('health_repair', { kinds })
      const failed = results.filter((r) => !r.ok)
      if (failed.length > 0) {
        d.current.setErrorText({ kind: 'repair_failed', results: failed })
      } else {
        setHealthFixSuccess(true)
        healthNote.start(NOTE_MS, () => setHealthFixSuccess(false))
      }
      void runHealthCheck()
    } catch (e) {
      console.error('health_repair failed:', e)
      d.current.setErrorText(failedMessage('health_fix_failed', e))
    } finally {
      fixing.current.health = false
      setHealthFixing(false)
    }
  }

  const dismissDrift = () => {
    d.current.setStatus((s) => (s ? { ...s, drift_recovered_tools: [] } : s))
    invoke<AppStatus>('dismiss_drift_notice')
      .then((s) => d.current.setStatus(() => s))
      .catch((e) => console.error('dismiss_drift_notice failed:', e))
  }

  return {
    envConflicts,
    envBannerDismissed,
    dismissEnv: () => setEnvBannerDismissed(true),
    envFixing,
    envFixSuccess,
    envFixLeft,
    dismissEnvFixLeft: () => setEnvFixLeft(null),
    staleAuth,
    staleBannerDismissed,
    dismissStale: () => setStaleBannerDismissed(true),
    staleFixing,
    staleFixSuccess,
    healthIssues,
    healthBannerDismissed,
    dismissHealth: () => setHealthBannerDismissed(true),
    healthFixing,
    healthFixSuccess,
    detectEnvConflicts,
    detectStaleAuth,
    runHealthCheck,
    fixEnvConflicts,
    fixStaleAuth,
    repairHealth,
    dismissDrift,
  }
}

export type Banners = ReturnType<typeof useBanners>

interface BannerItem {
  key: string
  code: string
  source: string
}

interface ProblemBannerProps {
  title: string
  summary: string
  items: BannerItem[]
  caveat: string
  guideLink?: { href: string; label: string }
  onDismiss: () => void
  onFix: () => void
  fixing: boolean
  fixLabel: string
  fixingLabel: string
}

export function ProblemBanner(p: ProblemBannerProps) {
  const openGuide = (e: MouseEvent<HTMLAnchorElement>) => {
    e.preventDefault()
    if (p.guideLink) openUrl(p.guideLink.href).catch((err) => console.error('open_url failed:', err))
  }
  return (
    <section className="env-conflict-banner">
      <div className="env-conflict-header">
        <strong>{p.title}</strong>
        <button
          className="env-conflict-dismiss"
          aria-label={translate('env_conflict_dismiss')}
          title={translate('env_conflict_dismiss')}
          onClick={p.onDismiss}
        >
          ×
        </button>
      </div>
      <p className="env-conflict-summary">{p.summary}</p>
      <ul className="env-conflict-list">
        {p.items.map((i) => (
          <li key={i.key}>
            <code>{i.code}</code>
            <span className="env-conflict-source">{i.source}</span>
          </li>
        ))}
      </ul>
      <p className="env-conflict-caveat">{p.caveat}</p>
      {p.guideLink && (
        <a className="env-conflict-guide-link" href={p.guideLink.href} onClick={openGuide}>
          {p.guideLink.label} →
        </a>
      )}
      <button className="env-conflict-fix" disabled={p.fixing} onClick={p.onFix}>
        {p.fixing ? p.fixingLabel : p.fixLabel}
      </button>
    </section>
  )
}

// Stays until dismissed: it names lines the user still has to edit by hand.
function EnvFixLeftNote({ left, onDismiss }: { left: EnvFixLeftovers; onDismiss: () => void }) {
  const session = sessionNoticeText(left.session)
  return (
    <section className="env-conflict-banner env-fix-left">
      <div className="env-conflict-header">
        <strong>{translate('env_fix_left_title')}</strong>
        <button className="env-conflict-dismiss" aria-label={translate('close')} title={translate('close')} onClick={onDismiss}>
          ×
        </button>
      </div>
      {left.kept.length > 0 && (
        <>
          <p className="env-conflict-summary">{translate('env_fix_kept_summary')}</p>
          <ul className="env-conflict-list">
            {left.kept.map((k) => (
              <li key={`${k.varName}|${k.sourcePath}`}>
                <code>{k.varName}</code>
                <span className="env-conflict-source">{`${k.sourcePath} — ${keptReasonText(k)}`}</span>
              </li>
            ))}
          </ul>
        </>
      )}
      {session !== null && <p className="env-conflict-caveat env-fix-session">{session}</p>}
    </section>
  )
}

interface ProblemBannersProps {
  b: Banners
  status: AppStatus
  lang: Lang
  // the switch rows are on the screen
  switchesShown: boolean
}

export function ProblemBanners({ b, status, lang, switchesShown }: ProblemBannersProps) {
  const drift = status.drift_recovered_tools
  const canSwitch = (t: string) => switchesShown && (t === 'codex' || t === 'claude') && switchOffered(status, t)
  return (
    <>
      {b.envConflicts.length > 0 && !b.envBannerDismissed && (
        <ProblemBanner
          title={translate('env_conflict_title')}
          summary={fill(translate('env_conflict_summary'), { count: b.envConflicts.length })}
          items={b.envConflicts.map((c) => ({ key: `${c.varName}|${c.sourcePath}`, code: c.varName, source: c.sourcePath }))}
          caveat={translate('env_conflict_caveat')}
          guideLink={{ href: envGuideUrl(lang), label: translate('env_conflict_guide_link') }}
          onDismiss={b.dismissEnv}
          onFix={() => void b.fixEnvConflicts()}
          fixing={b.envFixing}
          fixLabel={translate('env_conflict_fix_btn')}
          fixingLabel={translate('env_conflict_fixing')}
        />
      )}
      {b.envFixSuccess && <section className="env-conflict-success">{translate('env_conflict_fix_success')}</section>}
      {b.envFixLeft && <EnvFixLeftNote left={b.envFixLeft} onDismiss={b.dismissEnvFixLeft} />}
      {b.staleAuth && !b.staleBannerDismissed && (
        <ProblemBanner
          title={translate('stale_auth_title')}
          summary={translate('stale_auth_summary')}
          items={[{ key: 'openai-api-key', code: 'OPENAI_API_KEY', source: `${b.staleAuth.authPath} (…${b.staleAuth.keySuffix})` }]}
          caveat={translate('stale_auth_caveat')}
          onDismiss={b.dismissStale}
          onFix={() => void b.fixStaleAuth()}
          fixing={b.staleFixing}
          fixLabel={translate('stale_auth_fix_btn')}
          fixingLabel={translate('stale_auth_fixing')}
        />
      )}
      {b.staleFixSuccess && <section className="env-conflict-success">{translate('stale_auth_fix_success')}</section>}
      {b.healthIssues.length > 0 && !b.healthBannerDismissed && (
        <ProblemBanner
          title={translate('health_title')}
          summary={fill(translate('health_summary'), { count: b.healthIssues.length })}
          items={b.healthIssues.map((i, n) => ({ key: `${i.kind}|${i.detail}|${n}`, code: healthKindLabel(i.kind), source: healthIssueSource(i) }))}
          caveat={translate(b.healthIssues.some((i) => !i.fixable) ? 'health_caveat_manual' : 'health_caveat')}
          onDismiss={b.dismissHealth}
          onFix={() => void b.repairHealth()}
          fixing={b.healthFixing}
          fixLabel={translate('health_fix_btn')}
          fixingLabel={translate('health_fixing')}
        />
      )}
      {b.healthFixSuccess && <section className="env-conflict-success">{translate('health_fix_success')}</section>}
      {drift.length > 0 && (
        <section className="env-conflict-banner">
          <div className="env-conflict-header">
            <strong>{translate('drift_recovered_title')}</strong>
            <button
              className="env-conflict-dismiss"
              aria-label={translate('drift_recovered_dismiss')}
              title={translate('drift_recovered_dismiss')}
              onClick={b.dismissDrift}
            >
              ×
            </button>
          </div>
          {driftLines(drift, status.drift_reasons, canSwitch).map((line) => (
            <p key={line} className="env-conflict-summary">
              {line}
            </p>
          ))}
          <button className="env-conflict-fix" onClick={b.dismissDrift}>
            {translate('drift_recovered_dismiss')}
          </button>
        </section>
      )}
    </>
  )
}
