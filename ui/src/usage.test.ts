import { afterEach, describe, expect, it } from 'vitest'
import type { CreditView, PlanView } from './records'
import { setLanguage } from './texts'
import { barOf, clockPeriod, comparePlans, dailyCapCountdown, isPlanExhausted, loadPlanFlips, savePlanFlips, togglePlanFlip } from './usage'

function plan(id: number, o: Partial<PlanView> = {}): PlanView {
  return {
    plan_id: id,
    plan_name: `P${id}`,
    period_used_usd: 0,
    period_total_usd: 10,
    next_reset_at: null,
    end_at: null,
    today_used_usd: null,
    today_total_usd: null,
    today_reset_at: null,
    credits: [],
    ...o,
  }
}
const credit = (remaining: number): CreditView => ({
  model_key: 'img', total_calls: 10, used_calls: 10 - remaining, remaining_calls: remaining, next_reset_at: null, expires_at: null,
})

afterEach(() => {
  localStorage.clear()
  setLanguage('en')
})

describe('bars', () => {
  it.each([
    [7.5, 10, '', 75],
    [7.51, 10, 'warn', 75],
    [9, 10, 'warn', 90],
    [9.01, 10, 'danger', 90],
    [0, 10, '', 0],
    [5, 0, '', 0],
    [15, 10, 'danger', 100],
  ])('%s of %s', (spent, total, mark, percent) => {
    const b = barOf(spent, total)
    expect([b.mark, b.percent]).toEqual([mark, percent])
    expect(b.ratio).toBeLessThanOrEqual(1)
  })
})

describe('plans', () => {
  it.each([
    ['budget left', plan(1, { period_used_usd: 3 }), false],
    ['budget spent', plan(1, { period_used_usd: 10 }), true],
    ['budget spent, credits left', plan(1, { period_used_usd: 10, credits: [credit(2)] }), false],
    ['no budget, credits all gone', plan(1, { period_total_usd: 0, credits: [credit(0), credit(-1)] }), true],
    ['no budget, no credits, a daily cap', plan(1, { period_total_usd: 0, today_used_usd: 0, today_total_usd: 5 }), true],
  ])('%s: used up %s', (_name, p, want) => expect(isPlanExhausted(p)).toBe(want))

  it('sorts active before used up, then by end (none last), then by id', () => {
    const plans = [
      plan(9, { period_used_usd: 10 }),
      plan(5),
      plan(4, { end_at: 2000 }),
      plan(3, { end_at: 1000 }),
      plan(2, { end_at: 2000 }),
      plan(1, { period_used_usd: 10, end_at: 500 }),
    ]
    expect(plans.sort(comparePlans).map((p) => p.plan_id)).toEqual([3, 2, 4, 5, 1, 9])
  })

  it('the clock ticks every 30 s for a daily cap, every 60 s for an end, else stands', () => {
    expect(clockPeriod([plan(1, { end_at: 5 }), plan(2, { today_reset_at: 9, today_used_usd: 1 })])).toBe(30_000)
    expect(clockPeriod([plan(1, { end_at: 5 }), plan(2, { today_reset_at: 9 })])).toBe(60_000)
    expect(clockPeriod([plan(1)])).toBeNull()
  })

  it.each([
    [30, 'en', 'Daily cap resets in 1 min'],
    [125 * 60 + 59, 'en', 'Daily cap resets in 2 hr 5 min'],
    [0, 'en', 'Daily cap resetting now'],
    [-10, 'zh', '日额度正在刷新'],
    [3600, 'zh', '日额度 1 小时 后重置'],
  ] as const)('a daily cap %s s away reads in %s', (secs, lang, want) => {
    setLanguage(lang)
    const now = 1_700_000_000_000
    expect(dailyCapCountdown(now / 1000 + secs, now, lang)).toBe(want)
  })
})

describe('remembered expansion', () => {
  it.each([
    [null, []],
    ['[3, 1, "x", null, 2.5]', [3, 1, 2.5]],
    ['not json', []],
    ['{"a":1}', []],
    ['7', []],
  ])('stored %s reads as %j', (stored, want) => {
    if (stored !== null) localStorage.setItem('orvane-plan-flips', stored)
    expect([...loadPlanFlips()]).toEqual(want)
  })

  it('a flip is saved and read back, a second flip undoes it', () => {
    let flips = togglePlanFlip(new Set([4]), 7)
    savePlanFlips(flips)
    expect([...loadPlanFlips()].sort()).toEqual([4, 7])
    flips = togglePlanFlip(flips, 7)
    savePlanFlips(flips)
    expect([...loadPlanFlips()]).toEqual([4])
  })
})
