// The usage panel: one line for an unlimited key, a total bar, or the plan cards.
import { type RefObject, useEffect, useState } from 'react'
import { formatDate, formatMoney } from './format'
import type { Lang } from './portal'
import type { CreditView, PlanView, UsageView } from './records'
import { fill, translate } from './texts'
import { barOf, clockPeriod, comparePlans, dailyCapCountdown, isPlanExhausted } from './usage'

// The current time, refreshed every `period` ms; taken afresh whenever the period changes,
// so a filter or countdown never runs on an old clock.
export function useNow(period: number | null): number {
  const [now, setNow] = useState(() => Date.now())
  useEffect(() => {
    setNow(Date.now())
    if (period === null) return
    const id = window.setInterval(() => setNow(Date.now()), period)
    return () => window.clearInterval(id)
  }, [period])
  return now
}

export function UsageBar({ label, spent, total }: { label: string; spent: number; total: number }) {
  const bar = barOf(spent, total)
  const money = `${formatMoney(spent)} / ${formatMoney(total)}`
  return (
    <div className={bar.mark ? `usage-bar-row ${bar.mark}` : 'usage-bar-row'} title={money}>
      <div className="usage-bar-header">
        <span className="usage-bar-label">{label}</span>
        <span className="usage-bar-pct">{`${money} · ${bar.percent}%`}</span>
      </div>
      <div className="usage-bar-track">
        <div className="usage-bar-fill" style={{ width: `${bar.percent}%` }} />
      </div>
    </div>
  )
}

export function CreditBar({ credit, plan, lang }: { credit: CreditView; plan: PlanView; lang: Lang }) {
  const bar = barOf(credit.used_calls, credit.total_calls)
  return (
    <>
      <div className={bar.mark ? `usage-bar-row ${bar.mark}` : 'usage-bar-row'}>
        <div className="usage-bar-header">
          <span className="usage-bar-label">{credit.model_key}</span>
          <span className="usage-bar-pct">
            {fill(translate('credits_line'), { used: credit.used_calls, total: credit.total_calls, left: credit.remaining_calls })}
          </span>
        </div>
        <div className="usage-bar-track">
          <div className="usage-bar-fill" style={{ width: `${bar.percent}%` }} />
        </div>
      </div>
      {credit.next_reset_at !== null && credit.next_reset_at !== plan.next_reset_at && (
        <div className="usage-meta">
          {fill(translate('credit_reset_line'), { model: credit.model_key, date: formatDate(credit.next_reset_at, lang) })}
        </div>
      )}
      {credit.expires_at !== null && credit.expires_at !== plan.end_at && (
        <div className="usage-meta">
          {fill(translate('credit_expiry_line'), { model: credit.model_key, date: formatDate(credit.expires_at, lang) })}
        </div>
      )}
    </>
  )
}

interface PlanCardProps {
  plan: PlanView
  lang: Lang
  nowMs: number
  flipped: boolean
  onToggle: () => void
}

export function PlanCard({ plan, lang, nowMs, flipped, onToggle }: PlanCardProps) {
  const hasToday = plan.today_used_usd !== null && plan.today_total_usd !== null
  const showReset = plan.next_reset_at !== null && (plan.end_at === null || plan.next_reset_at < plan.end_at)
  const hasBudget = plan.period_total_usd > 0
  const title = plan.plan_name.trim() !== '' ? plan.plan_name : fill(translate('plan_label_fallback'), { id: plan.plan_id })
  const exhausted = isPlanExhausted(plan)
  const expanded = exhausted === flipped
  let note = ''
  if (exhausted) {
    if (showReset) note = fill(translate('plan_exhausted_resets'), { date: formatDate(plan.next_reset_at, lang) })
    else if (plan.end_at !== null) note = fill(translate('plan_exhausted_ends'), { date: formatDate(plan.end_at, lang) })
    else note = translate('plan_exhausted')
  } else if (hasBudget) {
    note = `${formatMoney(plan.period_used_usd)} / ${formatMoney(plan.period_total_usd)}`
  } else if (plan.credits.length > 0) {
    note = fill(translate('plan_credits_left'), { left: plan.credits.reduce((n, c) => n + c.remaining_calls, 0) })
  }
  return (
    <div className={expanded ? 'plan-card' : 'plan-card plan-card-collapsed'}>
      <button
        className="plan-disclosure"
        aria-expanded={expanded}
        title={translate(expanded ? 'plan_collapse' : 'plan_expand')}
        onClick={onToggle}
      >
        <span className="plan-name">{title}</span>
        {!expanded && note !== '' && <span className="plan-collapsed-note">{note}</span>}
      </button>
      {expanded && (
        <>
          {hasBudget && <UsageBar label={translate('usage_period')} spent={plan.period_used_usd} total={plan.period_total_usd} />}
          {plan.credits.map((c) => (
            <CreditBar key={c.model_key} credit={c} plan={plan} lang={lang} />
          ))}
          {hasToday && <UsageBar label={translate('usage_today')} spent={plan.today_used_usd!} total={plan.today_total_usd!} />}
          {plan.end_at !== null && (
            <div className="usage-meta">{fill(translate('plan_expiry_line'), { date: formatDate(plan.end_at, lang) })}</div>
          )}
          {showReset && (
            <div className="usage-meta">{fill(translate('next_reset_line'), { date: formatDate(plan.next_reset_at, lang) })}</div>
          )}
          {hasToday && plan.today_reset_at !== null && (
            <div className="usage-meta">{dailyCapCountdown(plan.today_reset_at, nowMs, lang)}</div>
          )}
        </>
      )}
    </div>
  )
}

function RefreshIcon() {
  return (
    <svg width="13" height="13" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.6" aria-hidden="true">
      <path d="M13.5 8a5.5 5.5 0 1 1-1.6-3.9" strokeLinecap="round" />
      <path d="M12.5 1.8v2.7H9.8" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  )
}

export function RefreshUsageButton({ refreshing, onRefresh }: { refreshing: boolean; onRefresh: () => void }) {
  return (
    <div className="usage-refresh-row">
      <button
        className={refreshing ? 'usage-refresh spinning' : 'usage-refresh'}
        disabled={refreshing}
        title={translate('refresh_usage')}
        aria-label={translate('refresh_usage')}
        onClick={onRefresh}
      >
        <RefreshIcon />
      </button>
    </div>
  )
}

// React keys for the plans: the merged view can hold one plan id twice (one per key).
function planKeys(plans: PlanView[]): string[] {
  const seen = new Map<string, number>()
  return plans.map((p) => {
    const base = `${p.vendor ?? ''}:${p.plan_id}`
    const n = seen.get(base) ?? 0
    seen.set(base, n + 1)
    return `${base}:${n}`
  })
}

interface UsagePanelProps {
  usage: UsageView
  lang: Lang
  refreshing: boolean
  onRefresh: () => void
  listRef: RefObject<HTMLDivElement | null>
  flippedPlans: Set<number>
  onTogglePlan: (id: number) => void
}

export function UsagePanel({ usage, lang, refreshing, onRefresh, listRef, flippedPlans, onTogglePlan }: UsagePanelProps) {
  const nowMs = useNow(clockPeriod(usage.plans))
  const visible = usage.plans.filter((p) => p.end_at === null || p.end_at * 1000 > nowMs).sort(comparePlans)
  const keys = planKeys(visible)
  let body
  if (usage.plans.length === 0 && usage.unlimited_quota) {
    body = (
      <div className="usage-bar-row">
        <div className="usage-bar-header">
          <span className="usage-bar-label">{translate('usage_unlimited')}</span>
          <span className="usage-bar-pct">{formatMoney(usage.total_used_usd)}</span>
        </div>
      </div>
    )
  } else if (usage.plans.length > 0 && visible.length === 0) {
    body = <div className="usage-meta">{translate('plans_all_expired')}</div>
  } else if (visible.length > 0) {
    body = (
      <div className="plan-list" ref={listRef} tabIndex={0} role="group" aria-label={translate('plan_list_label')}>
        {visible.map((p, i) => (
          <PlanCard
            key={keys[i]}
            plan={p}
            lang={lang}
            nowMs={nowMs}
            flipped={flippedPlans.has(p.plan_id)}
            onToggle={() => onTogglePlan(p.plan_id)}
          />
        ))}
      </div>
    )
  } else {
    body = <UsageBar label={translate('usage_total')} spent={usage.total_used_usd} total={usage.total_granted_usd} />
  }
  return (
    <div className="usage-section">
      {body}
      <RefreshUsageButton refreshing={refreshing} onRefresh={onRefresh} />
    </div>
  )
}
