// The pure rules of the usage panel: thresholds, plan order, used-up plans, the daily-cap
// line and the remembered expansion of plan cards.
import { fill, translate } from './texts'
import { formatDuration } from './format'
import type { Lang } from './portal'
import type { PlanView } from './records'
import { readStored, writeStored } from './storage'

export type BarMark = '' | 'warn' | 'danger'

export interface Bar {
  ratio: number
  mark: BarMark
  percent: number
}

// Spent of total: the fill ratio (at most 1), its mark and the rounded percentage.
export function barOf(spent: number, total: number): Bar {
  const ratio = total > 0 ? Math.min(1, Math.max(0, spent / total)) : 0
  const mark: BarMark = ratio > 0.9 ? 'danger' : ratio > 0.75 ? 'warn' : ''
  return { ratio, mark, percent: Math.round(ratio * 100) }
}

export function isPlanExhausted(p: PlanView): boolean {
  const moneyGone = p.period_total_usd <= 0 || p.period_used_usd >= p.period_total_usd
  const creditsGone = p.credits.length === 0 || p.credits.every((c) => c.remaining_calls <= 0)
  return moneyGone && creditsGone
}

export function comparePlans(a: PlanView, b: PlanView): number {
  const ea = isPlanExhausted(a)
  const eb = isPlanExhausted(b)
  if (ea !== eb) return ea ? 1 : -1
  const ta = a.end_at ?? Infinity
  const tb = b.end_at ?? Infinity
  if (ta !== tb) return ta < tb ? -1 : 1
  return a.plan_id - b.plan_id
}

export function dailyCapCountdown(resetAtSeconds: number, nowMs: number, lang: Lang): string {
  const left = resetAtSeconds * 1000 - nowMs
  if (left <= 0) return translate('daily_cap_reset_soon')
  return fill(translate('daily_cap_reset_in'), { duration: formatDuration(Math.floor(left / 60_000), lang) })
}

// How often the panel's clock must tick for these plans (null: it stands still).
export function clockPeriod(plans: PlanView[]): number | null {
  if (plans.some((p) => p.today_reset_at !== null && p.today_used_usd !== null)) return 30_000
  if (plans.some((p) => p.end_at !== null)) return 60_000
  return null
}

const FLIPS_KEY = 'orvane-plan-flips'

export function loadPlanFlips(): Set<number> {
  const raw = readStored(FLIPS_KEY)
  if (raw === null) return new Set()
  try {
    const v: unknown = JSON.parse(raw)
    return Array.isArray(v) ? new Set(v.filter((x): x is number => typeof x === 'number')) : new Set()
  } catch {
    return new Set()
  }
}

export function savePlanFlips(flips: Set<number>): void {
  writeStored(FLIPS_KEY, JSON.stringify([...flips]))
}

export function togglePlanFlip(flips: Set<number>, id: number): Set<number> {
  const next = new Set(flips)
  if (next.has(id)) next.delete(id)
  else next.add(id)
  return next
}
